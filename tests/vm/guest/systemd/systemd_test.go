// memramp as its users run it under systemd: its Debian package, units and
// scopes under a memory limit, and a unit stopped in its first pause.
package systemd

import (
	"bytes"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"memramp.lab/guest/lab"
)

func TestPackage(t *testing.T) {
	packages, err := filepath.Glob(filepath.Join(lab.Disk, "memramp_*.deb"))
	if err != nil || len(packages) != 1 {
		t.Fatalf("the data disk holds the packages %v, not one", packages)
	}
	lab.Output(t, "apt-get", "install", "-y", packages[0])
	if path, err := exec.LookPath("memramp"); path != "/usr/bin/memramp" {
		t.Fatalf("memramp on PATH is '%s' (%v), not /usr/bin/memramp", path, err)
	}
	if manual := lab.Output(t, "man", "-P", "cat", "memramp"); !strings.Contains(manual, "grow a process by 100 MiB a minute") {
		t.Errorf("man memramp does not render its name line: %s", manual)
	}
	if line := firstLineOf(t, "memramp"); line != lab.FirstLine {
		t.Errorf("memramp's first line was '%s'", line)
	}
	lab.Output(t, "apt-get", "remove", "-y", "memramp")
	if path, err := exec.LookPath("memramp"); err == nil {
		t.Fatalf("memramp is still on PATH after apt-get remove, as %s", path)
	}
	lab.Report("package: apt-get install put memramp on PATH as /usr/bin/memramp; man memramp rendered; " +
		"its first line came; apt-get remove took it away")
}

// firstLineOf runs a program up to its first line, within 5 s.
func firstLineOf(t *testing.T, program string) string {
	command := exec.Command(program)
	output, err := command.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := command.Start(); err != nil {
		t.Fatalf("%s: %v", program, err)
	}
	defer func() {
		command.Process.Kill()
		command.Wait()
	}()
	return lab.ReadLine(output, 5*time.Second)
}

// The short-pause build under a memory limit without swap: in a unit of its
// own, as systemd-run --wait says how it ended ("Finished with result:
// oom-kill") and its journal holds its lines; and in a scope of the shell's
// own, as the README and the manual page show it, by its exit status.
func TestLimits(t *testing.T) {
	// The two units, and the scope.
	lab.Cases(t, 3)
	shortPause := filepath.Join(lab.Disk, "memramp_short_pause")
	for _, unit := range []struct {
		name, limit, result string
		lines               int
	}{
		{"memramp-oom", "450M", "oom-kill", 5},
		{"memramp-fits", "1100M", "success", 10},
	} {
		t.Run(unit.name, func(t *testing.T) {
			output, _ := exec.Command("systemd-run", "--wait", "--unit="+unit.name, "-p", "MemoryMax="+unit.limit,
				"-p", "MemorySwapMax=0", shortPause).CombinedOutput()
			result := finishedWith(string(output))
			lines := journalLines(t, unit.name)
			lab.Report("systemd: MemoryMax=%s MemorySwapMax=0: Result=%s, %d lines in the journal", unit.limit, result, lines)
			if result != unit.result || lines != unit.lines {
				t.Errorf("not %s after %d lines: %s", unit.result, unit.lines, output)
			}
		})
	}
	t.Run("scope", func(t *testing.T) {
		command := exec.Command("systemd-run", "--scope", "-p", "MemoryMax=450M", "-p", "MemorySwapMax=0", shortPause)
		output, err := command.Output()
		status, lines := lab.ExitCode(err), lab.CountLines(string(output))
		lab.Report("systemd: systemd-run --scope -p MemoryMax=450M -p MemorySwapMax=0: %d lines, exit status %d", lines, status)
		if lines != 5 || status != 137 {
			t.Errorf("the scope did not end with 137 after five lines")
		}
	})
}

// finishedWith is how systemd-run --wait says its unit ended: "oom-kill".
func finishedWith(output string) string {
	result := ""
	for line := range strings.Lines(output) {
		if value, found := strings.CutPrefix(strings.TrimSpace(line), "Finished with result: "); found {
			result = value
		}
	}
	return result
}

func journalLines(t *testing.T, unit string) int {
	lab.Output(t, "journalctl", "--sync")
	return lab.CountLines(lab.Output(t, "journalctl", "-u", unit, "-o", "cat"))
}

// systemctl stop of the release build in its first pause: SIGTERM ends it
// at once, long before the stop timeout's SIGKILL.
func TestStop(t *testing.T) {
	const unit, result = "memramp-stop", "/run/memramp-stop.result"
	lab.Output(t, "systemd-run", "--unit="+unit,
		"-p", `ExecStopPost=/bin/sh -c "echo $EXIT_CODE $EXIT_STATUS >`+result+`"`, filepath.Join(lab.Disk, "memramp"))
	t.Cleanup(func() { exec.Command("systemctl", "stop", unit).Run() })
	if !lab.Eventually(300*time.Second, func() bool { return lab.HasFirstLine("journalctl", "-u", unit, "-o", "cat") }) {
		t.Fatal("no first line in the journal within 300 s")
	}
	memramp := lab.FindMemramp(t)
	started := memramp.AsleepInFirstPause(t)
	ended := memramp.WatchEnd()
	sent := time.Now()
	lab.Output(t, "systemctl", "stop", unit)
	stopped := time.Since(sent)
	lab.EndedAtOnce(t, started, sent, ended, "systemctl stop")
	how, err := os.ReadFile(result)
	if err != nil {
		t.Fatalf("the unit's stop left no result: %v", err)
	}
	timeout := lab.Output(t, "systemctl", "show", "-p", "DefaultTimeoutStopUSec", "--value")
	lab.Report("systemd: systemctl stop ended the running unit in %d ms (%s); its stop timeout is %s",
		stopped.Milliseconds(), strings.TrimSpace(string(how)), timeout)
	if strings.TrimSpace(string(how)) != "killed TERM" {
		t.Errorf("it did not end by SIGTERM")
	}
	if timeout != "1min 30s" {
		t.Errorf("the stop timeout is %s", timeout)
	}
}

// The README's commands under systemd, as printed, on the release build:
// its package installed as the README installs it, then a scope and a unit
// under 450M beside each other, each ended by the OOM killer during the
// fifth step, as the README says.
func TestReadme(t *testing.T) {
	lab.Cases(t, 2)
	folder := lab.ProjectFolder(t)
	install := lab.ReadmeCommand(t, "install")
	if output, err := lab.UserCommand(t, folder, install).CombinedOutput(); err != nil {
		t.Fatalf("%s: %v: %s", install, err, output)
	}
	t.Cleanup(func() { exec.Command("apt-get", "remove", "-y", "memramp").Run() })
	lab.Report("systemd: the README's %s installed memramp", install)
	for _, name := range []string{"scope", "unit"} {
		run := lab.ReadmeCommand(t, "systemd-"+name)
		unit, isUnit := strings.CutPrefix(run, "sudo systemd-run --wait --unit=")
		unit, _, _ = strings.Cut(unit, " ")
		t.Run(name, func(t *testing.T) {
			t.Parallel()
			var output, both bytes.Buffer
			command := lab.UserCommand(t, folder, run)
			command.Stdout, command.Stderr = io.MultiWriter(&output, &both), &both
			status := lab.ExitCode(command.Run())
			if !isUnit {
				lines := lab.CountLines(output.String())
				lab.Report("systemd: the README's %s: %d lines, exit status %d", run, lines, status)
				if status != 137 || lines != 5 {
					t.Errorf("not 137 after five lines: %s", both.String())
				}
				return
			}
			result := finishedWith(both.String())
			lines := journalLines(t, unit)
			lab.Report("systemd: the README's %s: Result=%s, %d lines in the journal", run, result, lines)
			if result != "oom-kill" || lines != 5 {
				t.Errorf("not oom-kill after 5 lines: %s", both.String())
			}
		})
	}
}
