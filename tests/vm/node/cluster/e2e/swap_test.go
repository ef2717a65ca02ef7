package e2e

import (
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"

	"memramp.lab/guest/lab"
)

// The Burstable Pod under a limit on a node with swap, as its lesson
// walks a user through it, on the release image: under LimitedSwap the
// kubelet gives its container swap in proportion of its request to the
// node's memory, the kernel moves to swap what does not fit under the
// limit, and the run ends during the step whose charge passes memory and
// swap together, by the lab's charges, not the limit's alone.
func TestLimitedSwap(t *testing.T) {
	const pod = "memramp-swap"
	walkthrough := readLesson(t, "swap")
	c := newCluster(t)
	node := c.node(t)
	if node.Status.NodeInfo.Swap == nil || node.Status.NodeInfo.Swap.Capacity == nil ||
		*node.Status.NodeInfo.Swap.Capacity == 0 {
		t.Fatalf("the node reports no swap")
	}
	memoryCapacity := node.Status.Capacity[corev1.ResourceMemory]
	swapCapacity := *node.Status.NodeInfo.Swap.Capacity
	started := c.startLessonsPod(t, walkthrough, pod)
	process, cgroup, request, limit := started.process, started.cgroup, started.request, started.limit
	share := limitedSwap(request.Value(), memoryCapacity.Value(), swapCapacity)
	given := wholePages(share, int64(os.Getpagesize()))
	swapMax := firstLine(filepath.Join(cgroup, "memory.swap.max"))
	memoryMax := firstLine(filepath.Join(cgroup, "memory.max"))
	lab.Report("cluster: %s: the node's memory %d and swap %d; a request of %s gives a share of %d, memory.swap.max %s "+
		"(%s MiB), memory.max %s", pod, memoryCapacity.Value(), swapCapacity, request.String(), share, swapMax, mib(given),
		memoryMax)
	fact := map[string]any{"memory": memoryCapacity.Value(), "swap": swapCapacity, "request": request.String(),
		"share": share, "swapMax": swapMax, "swapMaxMiB": mib(given), "memoryMax": memoryMax}
	if swapMax != strconv.FormatInt(given, 10) || memoryMax != strconv.FormatInt(limit.Value(), 10) {
		t.Errorf("memory.swap.max is %s and memory.max %s, not %d and %d", swapMax, memoryMax, given, limit.Value())
	}
	swapped := mostSwapped(process, filepath.Join(cgroup, "memory.swap.current"))
	expectedCharges, spread := charges(t), spreadBytes(t)
	step, alone := endingHere(t, 1, limit.Value()+given).step, endingHere(t, 1, limit.Value()).step
	end, logs := endsAt(t, c, pod, step)
	most := <-swapped
	lab.Report("cluster: %s: %s after %d lines, with at most %s MiB in swap, where the lab's charges leave %s MiB "+
		"(within %s MiB); they end memory and swap together during step %d, the limit alone during step %d", pod,
		terminated(end), lab.CountLines(logs), mib(most), mib(swapAtTheEnd(expectedCharges, step, limit.Value(), given)),
		mib(spread), step, alone)
	fact["ended"], fact["lines"], fact["swapHeldMiB"] = terminated(end), lab.CountLines(logs), mib(most)
	fact["step"], fact["aloneStep"] = step, alone
	lab.Fact("swap", fact)
	printed := c.follow(t, walkthrough.after)
	if end.Status.QOSClass != corev1.PodQOSBurstable {
		t.Errorf("%s is %s, not Burstable", pod, end.Status.QOSClass)
	}
	if step <= alone {
		t.Errorf("the swap given moves the end from step %d to step %d: no later", alone, step)
	}
	for _, problem := range swapProblems(most, expectedCharges, step, limit.Value(), given, spread) {
		t.Error(problem)
	}
	if printed["kubectl logs "+pod] != logs {
		t.Errorf("kubectl logs shows not its log")
	}
}

// limitedSwap is the swap that the kubelet's LimitedSwap gives a Burstable
// Pod's container for its memory request on a node of the memory and swap
// given: the request's share of the memory, of the swap, in whole bytes
// (calcSwapForBurstablePods in the kubelet of v1.37.2).
func limitedSwap(request, memoryCapacity, swapCapacity int64) int64 {
	return int64(float64(request) / float64(memoryCapacity) * float64(swapCapacity))
}

// wholePages is a limit as the kernel takes it, in whole pages.
func wholePages(bytes, page int64) int64 {
	return bytes / page * page
}

// swapAtTheEnd is what the lab's charges leave in swap when the run ends
// during the step given (0: it completes): what that step's charge, or
// the last one's, holds over the memory limit, up to the swap's.
func swapAtTheEnd(expectedCharges []int64, step int, limit, swapMax int64) int64 {
	charge := expectedCharges[len(expectedCharges)-1]
	if step > 0 {
		charge = expectedCharges[step-1]
	}
	return min(charge-limit, swapMax)
}

// swapProblems holds the most that the run's cgroup held in swap to what
// the lab's charges leave there at its end, within the spread of a
// reading: the run ends when the swap is full too.
func swapProblems(most int64, expectedCharges []int64, step int, limit, swapMax, spreadBytes int64) []string {
	want := swapAtTheEnd(expectedCharges, step, limit, swapMax)
	if most < want-spreadBytes || most > want+spreadBytes {
		return []string{fmt.Sprintf("at most %s MiB of it was in swap, not the %s MiB that the lab's charges leave there "+
			"at its end in step %d, within %s MiB", mib(most), mib(want), step, mib(spreadBytes))}
	}
	return nil
}

// mostSwapped follows a cgroup's swap while the process runs, and gives the
// most it held.
func mostSwapped(process lab.Memramp, swapCurrent string) <-chan int64 {
	most := make(chan int64, 1)
	go func() {
		var held int64
		for !process.Ended() {
			if bytes, err := strconv.ParseInt(firstLine(swapCurrent), 10, 64); err == nil {
				held = max(held, bytes)
			}
			time.Sleep(200 * time.Millisecond)
		}
		most <- held
	}()
	return most
}
