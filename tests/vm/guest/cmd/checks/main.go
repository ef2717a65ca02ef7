// The services guests' checks, run as root by memramp-lab.service from the
// lab's data disk. It runs those that the kernel command line names
// (memramp.checks=A,B), each a Go test of a test program beside it, or, for
// the cluster's, a function of cluster-checks; frames each on the console
// between "@@lab begin NAME@@" and "@@lab check NAME STATUS TESTS@@", with
// the number of test cases it ran; and powers the guest off.
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
)

const disk = "/mnt/lab"

// A check's tests: a test program of the data disk and the tests of it to run.
type tests struct {
	program, run string
}

// The checks of the services guests, by name; a check of an engine's, such
// as docker-limits, is that engine's case of the engines' test, which runs
// no case for an engine it does not know.
var checks = map[string]tests{
	"package":           {"systemd.test", "^TestPackage$"},
	"systemd-limits":    {"systemd.test", "^TestLimits$"},
	"systemd-stop":      {"systemd.test", "^TestStop$"},
	"podman-page-cache": {"engines.test", "^TestPageCache$"},
	"kube-play":         {"kubeplay.test", "^TestKubePlay$"},
}

var engineTests = map[string]string{
	"load": "TestLoad", "run-and-stop": "TestRunAndStop", "limits": "TestLimits", "reader-gone": "TestReaderGone",
	"interrupt": "TestInterrupt",
}

func testsOf(name string) (tests, bool) {
	if found, ok := checks[name]; ok {
		return found, true
	}
	engine, check, _ := strings.Cut(name, "-")
	if test, ok := engineTests[check]; ok {
		return tests{"engines.test", "^" + test + "$/^" + engine + "$"}, true
	}
	return tests{}, false
}

func frame(format string, arguments ...any) {
	fmt.Printf("@@lab "+format+"@@\n", arguments...)
}

// run runs one check, its output on the console as it comes, and gives its
// status and how many test cases it ran.
func run(name string) (status int, cases int) {
	if strings.HasPrefix(name, "cluster-") {
		// Straight to the console: a cluster check leaves watches running
		// for those after it.
		command := exec.Command("bash", filepath.Join(disk, "cluster-checks"), name)
		command.Stdout, command.Stderr = os.Stdout, os.Stdout
		return exitCode(command.Run()), 1
	}
	tests, ok := testsOf(name)
	if !ok {
		fmt.Printf("lab: no such check: %s\n", name)
		return 2, 0
	}
	var output bytes.Buffer
	command := exec.Command(filepath.Join(disk, tests.program), "-test.v", "-test.run", tests.run, "-test.timeout", "40m")
	status = exitCode(shown(command, &output))
	passed, failed, skipped := results(output.Bytes())
	// On a guest of its own, as root, no case may be skipped.
	if len(skipped) > 0 {
		fmt.Printf("lab: %s skipped %s, which no guest may\n", name, strings.Join(skipped, " "))
		if status == 0 {
			status = 1
		}
	}
	return status, len(passed) + len(failed)
}

// shown runs a command with its output on the console, and kept where
// given too.
func shown(command *exec.Cmd, kept ...io.Writer) error {
	output := io.MultiWriter(append([]io.Writer{os.Stdout}, kept...)...)
	command.Stdout, command.Stderr = output, output
	return command.Run()
}

func exitCode(err error) int {
	if err == nil {
		return 0
	}
	if exit, ok := err.(*exec.ExitError); ok && exit.ExitCode() > 0 {
		return exit.ExitCode()
	}
	return 1
}

var result = regexp.MustCompile(`(?m)^\s*--- (PASS|FAIL|SKIP): (\S+)`)

// results are the test cases that a test program's verbose output reports,
// by how they ended: each test without subtests, and each subtest without
// subtests of its own.
func results(output []byte) (passed, failed, skipped []string) {
	ended := map[string]string{}
	var names []string
	for _, match := range result.FindAllSubmatch(output, -1) {
		name := string(match[2])
		if _, seen := ended[name]; !seen {
			names = append(names, name)
		}
		ended[name] = string(match[1])
	}
	for _, name := range names {
		parent := false
		for _, other := range names {
			parent = parent || strings.HasPrefix(other, name+"/")
		}
		switch {
		case parent:
		case ended[name] == "PASS":
			passed = append(passed, name)
		case ended[name] == "FAIL":
			failed = append(failed, name)
		default:
			skipped = append(skipped, name)
		}
	}
	return passed, failed, skipped
}

// word is the given word, from 0, of what a command printed; "unknown"
// where it printed fewer.
func word(index int, name string, arguments ...string) string {
	output, _ := exec.Command(name, arguments...).Output()
	if words := strings.Fields(string(output)); index < len(words) {
		return words[index]
	}
	return "unknown"
}

// printed is what a command printed, on one line.
func printed(name string, arguments ...string) string {
	output, _ := exec.Command(name, arguments...).Output()
	return strings.Join(strings.Fields(string(output)), " ")
}

func main() {
	systemd, podman := word(1, "systemctl", "--version"), word(2, "podman", "--version")
	frame("up %s s, systemd %s, podman %s, boot services", word(0, "cat", "/proc/uptime"), systemd, podman)
	frame("kernel %s %s", printed("uname", "-r"), printed("uname", "-v"))
	fmt.Printf("[ SERVICES ] versions: Linux %s, systemd %s, podman %s, crun %s\n", printed("uname", "-r"), systemd,
		podman, word(2, "crun", "--version"))
	commandLine, _ := os.ReadFile("/proc/cmdline")
	for _, option := range strings.Fields(string(commandLine)) {
		if names, found := strings.CutPrefix(option, "memramp.checks="); found {
			for _, name := range strings.Split(names, ",") {
				frame("begin %s", name)
				status, cases := run(name)
				frame("check %s %d %d", name, status, cases)
			}
		}
	}
	frame("done after %s s", word(0, "cat", "/proc/uptime"))
	// At once, whatever the checks left running.
	exec.Command("sync").Run()
	exec.Command("systemctl", "poweroff", "--force", "--force").Run()
}
