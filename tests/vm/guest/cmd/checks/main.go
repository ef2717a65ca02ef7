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
	"slices"
	"strconv"
	"strings"
	"sync"
	"time"

	"memramp.lab/guest/lab"
)

const disk = "/mnt/lab"

// A check's test: a test program of the data disk and the test of it to
// run; an engine's case of it, for a check of an engine's.
type tests struct {
	program, run string
	engine       bool
}

// The test programs of the data disk, and the engines whose case of the
// engines' tests a check may name.
var (
	programs = []string{"systemd", "engines", "kubeplay", "cluster"}
	engines  = []string{"docker", "podman"}
)

// The setups, each a command.
var setups = map[string][]string{
	"node": {"bash", filepath.Join(disk, "node-up"), disk},
	// A node whose allocatable memory is the small node's, whatever the guest's.
	lab.SmallNode: {"bash", filepath.Join(disk, "node-up"), disk, strconv.Itoa(lab.SmallNodeAllocatable)},
	// A node that runs the vertical autoscaler too.
	"vertical-autoscaler-node": {"bash", filepath.Join(disk, "node-up"), disk, "vertical-autoscaler"},
	// A node whose runtime is the guest's Debian package of containerd.
	lab.DebianContainerdNode: {"bash", filepath.Join(disk, "node-up"), disk, "debian-containerd"},
}

// testsOf is the test that a check names by its words, of the test
// programs in the folder given: "cluster-oom-pod" is cluster.test's
// TestOOMPod, the one test of it whose name in lower case is "test" and the
// words after the program's, run together; and "docker-limits" is the
// Docker case of engines.test's TestLimits, which runs no case for an
// engine it does not know.
func testsOf(folder, name string) (tests, error) {
	first, words, _ := strings.Cut(name, "-")
	program, engine := first, ""
	if slices.Contains(engines, first) {
		program, engine = "engines", first
	}
	if !slices.Contains(programs, program) || words == "" {
		return tests{}, fmt.Errorf("no such check: %s (its first word names none of the test programs %s, nor "+
			"an engine, %s)", name, strings.Join(programs, " "), strings.Join(engines, " "))
	}
	path := filepath.Join(folder, program+".test")
	listed, err := exec.Command(path, "-test.list", ".").Output()
	if err != nil {
		return tests{}, fmt.Errorf("listing the tests of %s: %v", path, err)
	}
	wanted := "test" + strings.ReplaceAll(words, "-", "")
	var found []string
	for _, test := range strings.Fields(string(listed)) {
		if strings.ToLower(test) == wanted {
			found = append(found, test)
		}
	}
	if len(found) != 1 {
		return tests{}, fmt.Errorf("no such check: %s (%s.test has %d tests named %s in lower case)", name, program,
			len(found), wanted)
	}
	run := "^" + found[0] + "$"
	if engine != "" {
		run += "/^" + engine + "$"
	}
	return tests{program + ".test", run, engine != ""}, nil
}

var declared = regexp.MustCompile(`(?m)^@@lab cases (\S+) (\d+)@@$`)

// casesOf is how many test cases a check must run: one for an engine's
// case of a test, as many as the test declared (lab.Cases), or one, that
// of a test without subtests.
func casesOf(tests tests, output []byte) int {
	if tests.engine {
		return 1
	}
	test := strings.TrimSuffix(strings.TrimPrefix(tests.run, "^"), "$")
	for _, match := range declared.FindAllSubmatch(output, -1) {
		if string(match[1]) == test {
			count, _ := strconv.Atoi(string(match[2]))
			return count
		}
	}
	return 1
}

func frame(format string, arguments ...any) {
	fmt.Printf("@@lab "+format+"@@\n", arguments...)
}

// run runs one check, its output to the given writer as it comes, and
// gives its status and how many test cases it ran.
func run(name string, console io.Writer) (status int, cases int) {
	tests, err := testsOf(disk, name)
	if err != nil {
		fmt.Fprintf(console, "lab: %v\n", err)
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
	if expected := casesOf(tests, output.Bytes()); cases != expected {
		fmt.Fprintf(console, "lab: %s ran %d test cases, not its %d\n", name, cases, expected)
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
		if release, older := lab.OlderKubernetes(name); older {
			// A node of an older Kubernetes release still supported.
			command, ok = []string{"bash", filepath.Join(disk, "node-up"), disk, release}, true
		}
		if lab.MadeByKubeadm(name) {
			command = append(slices.Clone(command), "kubeadm")
		}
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
	now, commit := time.Now().UTC(), strings.Join(lab.BootOption("commit"), ",")
	fmt.Printf("[ SERVICES ] capture: %s, commit %s\n", now.Format(time.DateTime+" UTC"), commit)
	lab.Fact("capture", map[string]any{"date": now.Format(time.DateOnly), "commit": commit,
		"linux": printed("uname", "-r")})
	// Checks that cannot run as their boot means them are not run at all,
	// and so go missing from the boot's report.
	if setUp(lab.BootOption("setup")) {
		var beside []*bytes.Buffer
		var running sync.WaitGroup
		for _, name := range lab.BootOption("checks") {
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
