// What the lab reads of a running container: its log as the runtime wrote
// it, and its cgroup and its Pod's, step by step.
package main

import (
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// criLog follows a container's log in the CRI's format, "TIME STREAM TAG
// TEXT" a line, TAG F for a whole line and P for part of one; it gives the
// whole lines of the standard output as they come.
type criLog struct {
	path    string
	read    int
	partial string
}

func (log *criLog) newLines() []string {
	text, err := os.ReadFile(log.path)
	if err != nil || len(text) <= log.read {
		return nil
	}
	fresh := string(text[log.read:])
	end := strings.LastIndex(fresh, "\n")
	if end < 0 {
		return nil
	}
	log.read += end + 1
	var lines []string
	for _, entry := range strings.Split(fresh[:end], "\n") {
		fields := strings.SplitN(entry, " ", 4)
		if len(fields) < 4 || fields[1] != "stdout" {
			continue
		}
		log.partial += fields[3]
		if fields[2] == "F" {
			lines = append(lines, log.partial)
			log.partial = ""
		}
	}
	return lines
}

// stepSamples keeps, for the step under way, the highest charge of the
// container's cgroup and of its Pod's, read while memramp sleeps.
type stepSamples struct {
	count          int
	container, pod int64
}

// next reports the step that ends, if it got as far as its pause, and begins another.
func (steps *stepSamples) next(podName string) {
	steps.end(podName)
	steps.count++
	steps.container, steps.pod = 0, 0
}

func (steps *stepSamples) end(podName string) {
	if steps.count > 0 && steps.container > 0 {
		report(podName, "step %d: container cgroup %.2f MiB, pod cgroup %.2f MiB", steps.count,
			mebibytes(steps.container), mebibytes(steps.pod))
	}
	steps.container = 0
}

// The block memramp fills at each step.
const blockBytes = 100 << 20

// sample reads the charges if memramp sleeps with the blocks of the step
// under way filled and the next not begun: its log may reach this program
// after it has begun the next step, so the step is told by its memory.
func (steps *stepSamples) sample(pid int) {
	if pid <= 0 || !steps.holdsItsBlocks(pid) {
		return
	}
	cgroup := cgroupOf(pid)
	container := readNumber(filepath.Join(cgroup, "memory.current"))
	pod := readNumber(filepath.Join(filepath.Dir(cgroup), "memory.current"))
	if !steps.holdsItsBlocks(pid) {
		return
	}
	steps.container = max(steps.container, container)
	steps.pod = max(steps.pod, pod)
}

// describeContainer: what the runtime made of the container's resources
// and security context, as the kernel shows them.
func describeContainer(pid int) string {
	cgroup := cgroupOf(pid)
	pod := filepath.Dir(cgroup)
	status := processStatus(pid)
	oomScoreAdj, _ := os.ReadFile("/proc/" + strconv.Itoa(pid) + "/oom_score_adj")
	field := func(path string) string {
		text, err := os.ReadFile(path)
		if err != nil {
			return "none"
		}
		return strings.TrimSpace(string(text))
	}
	return "cgroup " + strings.TrimPrefix(cgroup, "/sys/fs/cgroup") +
		"; memory.max " + field(filepath.Join(cgroup, "memory.max")) +
		"; memory.oom.group " + field(filepath.Join(cgroup, "memory.oom.group")) +
		"; cpu.max " + field(filepath.Join(cgroup, "cpu.max")) +
		"; cpu.weight " + field(filepath.Join(cgroup, "cpu.weight")) +
		"; the Pod's memory.max " + field(filepath.Join(pod, "memory.max")) +
		"; oom_score_adj " + strings.TrimSpace(string(oomScoreAdj)) +
		"; Uid " + status["Uid"] + "; Gid " + status["Gid"] + "; CapEff " + status["CapEff"] +
		"; NoNewPrivs " + status["NoNewPrivs"] + "; Seccomp " + status["Seccomp"]
}

func cgroupOf(pid int) string {
	text, _ := os.ReadFile("/proc/" + strconv.Itoa(pid) + "/cgroup")
	for _, line := range strings.Split(string(text), "\n") {
		if path, found := strings.CutPrefix(line, "0::"); found {
			return filepath.Join("/sys/fs/cgroup", path)
		}
	}
	return ""
}

func processStatus(pid int) map[string]string {
	fields := map[string]string{}
	text, _ := os.ReadFile("/proc/" + strconv.Itoa(pid) + "/status")
	for _, line := range strings.Split(string(text), "\n") {
		if key, value, found := strings.Cut(line, ":"); found {
			fields[key] = strings.Join(strings.Fields(value), " ")
		}
	}
	return fields
}

// holdsItsBlocks: memramp is asleep with RssAnon at the step's blocks, less
// the 64 pages the kernel may count late, and short of half the next.
func (steps *stepSamples) holdsItsBlocks(pid int) bool {
	status := processStatus(pid)
	kibibytes, _ := strconv.ParseInt(strings.TrimSuffix(status["RssAnon"], " kB"), 10, 64)
	rssAnon := kibibytes * 1024
	filled := int64(steps.count)*blockBytes - 64*int64(os.Getpagesize())
	return strings.HasPrefix(status["State"], "S") && rssAnon >= filled && rssAnon < filled+blockBytes/2
}

func readNumber(path string) int64 {
	text, _ := os.ReadFile(path)
	value, _ := strconv.ParseInt(strings.TrimSpace(string(text)), 10, 64)
	return value
}

func mebibytes(bytes int64) float64 {
	return float64(bytes) / (1 << 20)
}
