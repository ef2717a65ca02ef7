// The services guests' checks, run as root by memramp-lab.service from the
// lab's data disk. It makes ready what the kernel command line names first
// (memramp.setup=node, the cluster's node), and reports each as "@@lab setup
// NAME STATUS@@"; then runs the checks it names (memramp.checks=A,B), each a
// Go test of a test program beside it, and frames each on the console
// between "@@lab begin NAME@@" and "@@lab check NAME STATUS TESTS@@", with
// the number of test cases it ran; and powers the guest off. A check marked
// with & runs beside those after it, and is reported once they have ended.
// What the checks print is the run's capture, which it stamps with the date
// and the commit that the boot names (memramp.commit=).
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"time"

	"memramp.lab/guest/lab"
)

const disk = "/mnt/lab"

// A check's tests: a test program of the data disk, the tests of it to run,
// and how many test cases they are, each test without subtests and each
// subtest without its own: a check that runs fewer, or more, fails.
type tests struct {
	program, run string
	cases        int
}

// The checks of the services and cluster guests, by name; a check of an engine's, such
// as docker-limits, is that engine's case of the engines' test, which runs
// no case for an engine it does not know.
var checks = map[string]tests{
	"package":           {"systemd.test", "^TestPackage$", 1},
	"systemd-limits":    {"systemd.test", "^TestLimits$", 3},
	"systemd-stop":      {"systemd.test", "^TestStop$", 1},
	"systemd-readme":    {"systemd.test", "^TestReadme$", 2},
	"podman-page-cache": {"engines.test", "^TestPageCache$", 1},
	// The OOM Pod, the Job and the autoscaler's Deployment.
	"kube-play":        {"kubeplay.test", "^TestKubePlay$", 3},
	"cluster-node":     {"cluster.test", "^TestNode$", 1},
	"cluster-registry": {"cluster.test", "^TestRegistry$", 1},
	"cluster-oom-pod":  {"cluster.test", "^TestOOMPod$", 1},
	"cluster-job":      {"cluster.test", "^TestJob$", 1},
	// The six limits of limits.tsv, and the six edges around steps 1, 5
	// and 10 that lab_expect runs gives beside them.
	"cluster-limits":     {"cluster.test", "^TestLimits$", 12},
	"cluster-autoscaler": {"cluster.test", "^TestAutoscaler$", 1},
	"cluster-pod-delete": {"cluster.test", "^TestPodDelete$", 1},
	"cluster-readme":     {"cluster.test", "^TestReadme$", 1},
	"cluster-settings":   {"cluster.test", "^TestSettings$", 1},
	// A limit raised, one lowered, and one resized by a restart.
	"cluster-resize":     {"cluster.test", "^TestResize$", 3},
	"cluster-scheduling": {"cluster.test", "^TestScheduling$", 1},
	"cluster-eviction":   {"cluster.test", "^TestEviction$", 1},
	"cluster-kernel-oom": {"cluster.test", "^TestKernelOOM$", 1},
	// Mode Off and mode InPlaceOrRecreate.
	"cluster-vertical-autoscaler": {"cluster.test", "^TestVerticalAutoscaler$", 2},
	"cluster-limited-swap":        {"cluster.test", "^TestLimitedSwap$", 1},
	"cluster-memory-qos":          {"cluster.test", "^TestMemoryQoS$", 1},
}

// The setups, each a command.
var setups = map[string][]string{
	"node": {"bash", filepath.Join(disk, "node-up"), disk},
	// A node whose allocatable memory is the small node's, whatever the guest's.
	"small-node": {"bash", filepath.Join(disk, "node-up"), disk, strconv.Itoa(lab.SmallNodeAllocatable)},
	// A node that runs the vertical autoscaler too.
	"vertical-autoscaler-node": {"bash", filepath.Join(disk, "node-up"), disk, "vertical-autoscaler"},
}

var engineTests = map[string]string{
	"load": "TestLoad", "run-and-stop": "TestRunAndStop", "limits": "TestLimits", "reader-gone": "TestReaderGone",
	"interrupt": "TestInterrupt", "readme": "TestReadme", "build": "TestBuild",
}

func testsOf(name string) (tests, bool) {
	if found, ok := checks[name]; ok {
		return found, true
	}
	engine, check, _ := strings.Cut(name, "-")
	if test, ok := engineTests[check]; ok {
		return tests{"engines.test", "^" + test + "$/^" + engine + "$", 1}, true
	}
	return tests{}, false
}

func frame(format string, arguments ...any) {
	fmt.Printf("@@lab "+format+"@@\n", arguments...)
}

// run runs one check, its output to the given writer as it comes, and
// gives its status and how many test cases it ran.
func run(name string, console io.Writer) (status int, cases int) {
	tests, ok := testsOf(name)
	if !ok {
		fmt.Fprintf(console, "lab: no such check: %s\n", name)
		return 2, 0
	}
	var output bytes.Buffer
	command := exec.Command(filepath.Join(disk, tests.program), "-test.v", "-test.run", tests.run, "-test.timeout", "60m")
	command.Stdout = io.MultiWriter(console, &output)
	command.Stderr = command.Stdout
	status = exitCode(command.Run())
	passed, failed, skipped := results(output.Bytes())
	// On a guest of its own, as root, no case may be skipped.
	if len(skipped) > 0 {
		fmt.Fprintf(console, "lab: %s skipped %s, which no guest may\n", name, strings.Join(skipped, " "))
		if status == 0 {
			status = 1
		}
	}
	cases = len(passed) + len(failed)
	if cases != tests.cases {
		fmt.Fprintf(console, "lab: %s ran %d test cases, not its %d\n", name, cases, tests.cases)
		if status == 0 {
			status = 1
		}
	}
	return status, cases
}

// report runs one check and frames it on the writer.
func report(name string, console io.Writer) {
	fmt.Fprintf(console, "@@lab begin %s@@\n", name)
	status, cases := run(name, console)
	fmt.Fprintf(console, "@@lab check %s %d %d@@\n", name, status, cases)
}

// setUp makes ready what the boot names, and says whether all of it is.
func setUp(names []string) bool {
	for _, name := range names {
		command, ok := setups[name]
		status := 2
		if ok {
			run := exec.Command(command[0], command[1:]...)
			run.Stdout, run.Stderr = os.Stdout, os.Stdout
			status = exitCode(run.Run())
		} else {
			fmt.Printf("lab: no such setup: %s\n", name)
		}
		frame("setup %s %d", name, status)
		if status != 0 {
			return false
		}
	}
	return true
}

// option is what the kernel command line gives memramp.NAME, as a list.
func option(name string) []string {
	commandLine, _ := os.ReadFile("/proc/cmdline")
	for _, word := range strings.Fields(string(commandLine)) {
		if value, found := strings.CutPrefix(word, "memramp."+name+"="); found && value != "" {
			return strings.Split(value, ",")
		}
	}
	return nil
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
	// What the run's outputs on the console are a capture of.
	now, commit := time.Now().UTC(), strings.Join(option("commit"), ",")
	fmt.Printf("[ SERVICES ] capture: %s, commit %s\n", now.Format(time.DateTime+" UTC"), commit)
	lab.Fact("capture", map[string]any{"date": now.Format(time.DateOnly), "commit": commit,
		"linux": printed("uname", "-r")})
	// Checks that cannot run as their boot means them are not run at all,
	// and so go missing from the boot's report.
	if setUp(option("setup")) {
		var beside []*bytes.Buffer
		var running sync.WaitGroup
		for _, name := range option("checks") {
			if name, alongside := strings.CutSuffix(name, "&"); alongside {
				var output bytes.Buffer
				beside = append(beside, &output)
				running.Go(func() { report(name, &output) })
				continue
			}
			report(name, os.Stdout)
		}
		running.Wait()
		for _, output := range beside {
			os.Stdout.Write(output.Bytes())
		}
	}
	frame("done after %s s", word(0, "cat", "/proc/uptime"))
	// At once, whatever the checks left running.
	exec.Command("sync").Run()
	exec.Command("systemctl", "poweroff", "--force", "--force").Run()
}
