package e2e

import (
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	kubeletconfigv1beta1 "k8s.io/kubelet/config/v1beta1"

	"memramp.lab/guest/lab"
)

const (
	// How long the run must go without a line to have stalled: three of the
	// release build's minute-long pauses, in which an unthrottled fill would
	// have ended and its pause with it.
	stallWatch = 3 * time.Minute
)

// The Burstable Pod under a limit on a node whose kubelet writes memory.high,
// as its lesson walks a user through it, on the release image: the kubelet,
// handed the lesson's own configuration file, writes the container's
// memory.high from its request, its limit and its throttling factor as
// lab_expect reckons it, and the kernel throttles the fill of the step whose
// charge passes the mark, by the lab's charges, until it stalls there: no
// further line for three pauses, the block not filled, the Pod running and
// never OOMKilled, with the kernel's count of the times it was over the mark.
func TestMemoryQoS(t *testing.T) {
	const pod = "memramp-memory-qos"
	walkthrough := readLesson(t, "memory-qos")
	c := newCluster(t)
	taken := c.withKubeletDropIn(t, filepath.Join(lab.Disk, "deploy", "kubernetes", "memory-qos", "kubelet-memory-qos.conf"))
	if taken.MemoryThrottlingFactor == nil {
		t.Fatalf("the kubelet took no memoryThrottlingFactor from the lesson's file (feature gates %v): it writes no "+
			"memory.high", taken.FeatureGates)
	}
	started := c.startLessonsPod(t, walkthrough, pod)
	process, cgroup, request, limit := started.process, started.cgroup, started.request, started.limit
	predicted := memoryQoSPrediction(t, request.Value(), limit.Value(), *taken.MemoryThrottlingFactor)
	memoryHigh := firstLine(filepath.Join(cgroup, "memory.high"))
	memoryMax := firstLine(filepath.Join(cgroup, "memory.max"))
	lab.Report("cluster: %s: the kubelet's feature gates %v, memoryThrottlingFactor %v; a request of %s under %s gives "+
		"memory.high %s (%s MiB), which %s by the lab's charges; memory.high %s, memory.max %s", pod, taken.FeatureGates,
		*taken.MemoryThrottlingFactor, request.String(), limit.String(), predicted.high, mib(predicted.highBytes),
		predicted.words, memoryHigh, memoryMax)
	if memoryHigh != predicted.high || memoryMax != strconv.FormatInt(limit.Value(), 10) {
		t.Fatalf("memory.high is %s and memory.max %s, not %s and %d", memoryHigh, memoryMax, predicted.high, limit.Value())
	}
	if predicted.outcome != "stalls" {
		t.Fatalf("the lab's charges give no stall under this mark and limit: %s", predicted.words)
	}
	seen := watchStall(t, c, pod, process, cgroup)
	lab.Report("cluster: %s: %d lines, the last %v before the watch ended; RssAnon %s MiB, memory.current at most %s MiB; "+
		"memory.events high %d, oom_kill %d; memory.pressure full %d µs; %s", pod, seen.lines,
		seen.quiet.Round(time.Second), mib(seen.rssAnon), mib(seen.most), seen.highEvents, seen.oomKills, seen.fullStall,
		seen.pod)
	for _, problem := range stallProblems(seen, predicted.step, predicted.highBytes, corev1.PodQOSBurstable) {
		t.Error(problem)
	}
	printed := c.follow(t, walkthrough.after)
	if printed["kubectl logs "+pod] != announcedUpTo(seen.lines) {
		t.Errorf("kubectl logs shows not its log")
	}
}

// withKubeletDropIn hands the kubelet a configuration file as it is, as a
// drop-in of its --config-dir, restarts it, and gives what it took: a
// throttling factor, which it has none of without one. When the test ends,
// once the test's Pods have gone, it takes the file away and restarts the
// kubelet again, without the factor.
func (c *cluster) withKubeletDropIn(t *testing.T, file string) kubeletconfigv1beta1.KubeletConfiguration {
	text, err := os.ReadFile(file)
	if err != nil {
		t.Fatal(err)
	}
	dropIn := filepath.Join(lab.Setting(t, "kubelet_drop_ins"), filepath.Base(file))
	withFactor := func(shown kubeletconfigv1beta1.KubeletConfiguration) bool { return shown.MemoryThrottlingFactor != nil }
	taken := c.restartKubelet(t, func() error { return os.WriteFile(dropIn, text, 0o644) }, "a memoryThrottlingFactor",
		withFactor)
	c.restoreAtTheEnd(t, func() error { return os.Remove(dropIn) }, "no memoryThrottlingFactor",
		func(shown kubeletconfigv1beta1.KubeletConfiguration) bool { return !withFactor(shown) })
	return taken
}

// memoryQoSMark is what lab_expect gives of a container under Memory QoS:
// its memory.high, and where the lab's charges stall or end its run.
type memoryQoSMark struct {
	high      string
	highBytes int64
	outcome   string
	step      int
	words     string
}

func memoryQoSPrediction(t *testing.T, request, limit int64, factor float64) memoryQoSMark {
	arguments := append(append([]string{"memory-qos"}, chargedColumn(t)...), strconv.FormatInt(request, 10),
		strconv.FormatInt(limit, 10), strconv.FormatFloat(factor, 'g', -1, 64))
	line := lab.Expect(t, arguments...)
	fields := strings.SplitN(line, "\t", 4)
	if len(fields) != 4 {
		t.Fatalf("lab_expect memory-qos gave '%s'", line)
	}
	highBytes, errHigh := strconv.ParseInt(fields[0], 10, 64)
	step, errStep := strconv.Atoi(fields[2])
	if errHigh != nil || errStep != nil {
		t.Fatalf("lab_expect memory-qos gave '%s'", line)
	}
	return memoryQoSMark{fields[0], highBytes, fields[1], step, fields[3]}
}

// stall is what the test saw of a run over memory.high: the lines it
// printed and how long it had gone without one when the watch ended, its
// RssAnon then, the most its cgroup held, the kernel's counts of the times
// it was over the mark and of its OOM kills, the time the kernel held it
// back, and its Pod's state.
type stall struct {
	lines      int
	quiet      time.Duration
	rssAnon    int64
	most       int64
	highEvents int64
	oomKills   int64
	fullStall  int64
	qos        corev1.PodQOSClass
	running    bool
	pod        string
}

// watchStall follows a Pod's log until its memramp has gone a stallWatch
// without a line, or has ended, and gives what it saw of it then.
func watchStall(t *testing.T, c *cluster, pod string, process lab.Memramp, cgroup string) stall {
	var seen stall
	lastLine := time.Now()
	for !process.Ended() && time.Since(lastLine) < stallWatch {
		if lines := lab.CountLines(c.logs(t, pod, false)); lines != seen.lines {
			seen.lines, lastLine = lines, time.Now()
		}
		if bytes, err := strconv.ParseInt(firstLine(filepath.Join(cgroup, "memory.current")), 10, 64); err == nil {
			seen.most = max(seen.most, bytes)
		}
		time.Sleep(2 * time.Second)
	}
	seen.quiet = time.Since(lastLine)
	seen.rssAnon = keyedValue(fmt.Sprintf("/proc/%d/status", process.PID), "RssAnon:") * 1024
	seen.highEvents = keyedValue(filepath.Join(cgroup, "memory.events"), "high")
	seen.oomKills = keyedValue(filepath.Join(cgroup, "memory.events"), "oom_kill")
	seen.fullStall = keyedValue(filepath.Join(cgroup, "memory.pressure"), "full")
	end := c.pod(t, pod)
	restarts := end.Status.ContainerStatuses[0].RestartCount
	seen.qos, seen.running = end.Status.QOSClass, running(end) && restarts == 0
	seen.pod = strings.TrimSpace(fmt.Sprintf("%s %s, %d restarts %s", end.Status.Phase, end.Status.QOSClass, restarts,
		terminated(end)))
	return seen
}

// keyedValue is the number after a key in a file of "key value" lines:
// memory.events' "high 12", /proc's "RssAnon: 1234 kB" (in kB), and
// memory.pressure's "full avg10=0.00 ... total=N", its total; -1 where there
// is none.
func keyedValue(path, key string) int64 {
	text, _ := os.ReadFile(path)
	for line := range strings.Lines(string(text)) {
		fields := strings.Fields(line)
		if len(fields) < 2 || fields[0] != key {
			continue
		}
		for _, field := range fields[1:] {
			if number, err := strconv.ParseInt(strings.TrimPrefix(field, "total="), 10, 64); err == nil {
				return number
			}
		}
	}
	return -1
}

// stallProblems holds what was seen of a run to a stall during the step
// predicted over the mark: its lines up to that step and no further, for a
// whole watch; its RssAnon past the mark but short of that step's blocks,
// the block not filled; the kernel's count of its times over the mark and
// of the time it held it back, and no OOM kill; its Pod of the QoS class
// given, running without a restart.
func stallProblems(seen stall, step int, high int64, qos corev1.PodQOSClass) []string {
	var problems []string
	if seen.lines != step || seen.quiet < stallWatch {
		problems = append(problems, fmt.Sprintf("the run printed %d lines, the last %v before the watch ended, not %d "+
			"and no line for %v", seen.lines, seen.quiet.Round(time.Second), step, stallWatch))
	}
	if seen.rssAnon <= high || seen.rssAnon >= int64(step)*blockBytes {
		problems = append(problems, fmt.Sprintf("RssAnon was %s MiB, not over memory.high's %s MiB and short of "+
			"step %d's blocks", mib(seen.rssAnon), mib(high), step))
	}
	if seen.highEvents <= 0 || seen.fullStall <= 0 || seen.oomKills != 0 {
		problems = append(problems, fmt.Sprintf("memory.events counted high %d and oom_kill %d, memory.pressure full "+
			"%d µs: not throttled over the mark and never killed", seen.highEvents, seen.oomKills, seen.fullStall))
	}
	if seen.qos != qos || !seen.running {
		problems = append(problems, fmt.Sprintf("the Pod is %s, not running as %s without a restart", seen.pod, qos))
	}
	return problems
}
