package e2e

import (
	"os"
	"path/filepath"
	"strconv"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"

	"memramp.lab/guest/lab"
)

// The Burstable Pod under a limit on a node with swap, as docs/kubernetes.md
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
	push(t, releaseImage(t))
	c.follow(t, walkthrough.first)
	created := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "made", made)
	process := processOf(t, created)
	cgroup := lab.CgroupOf(t, process.PID)
	resources := created.Spec.Containers[0].Resources
	request, limit := resources.Requests[corev1.ResourceMemory], resources.Limits[corev1.ResourceMemory]
	// The kubelet's share, which the kernel takes in whole pages.
	share := int64(float64(request.Value()) / float64(memoryCapacity.Value()) * float64(swapCapacity))
	given := share / int64(os.Getpagesize()) * int64(os.Getpagesize())
	swapMax := firstLine(filepath.Join(cgroup, "memory.swap.max"))
	memoryMax := firstLine(filepath.Join(cgroup, "memory.max"))
	lab.Report("cluster: %s: the node's memory %d and swap %d; a request of %s gives a share of %d, memory.swap.max %s "+
		"(%s MiB), memory.max %s", pod, memoryCapacity.Value(), swapCapacity, request.String(), share, swapMax, mib(given),
		memoryMax)
	if swapMax != strconv.FormatInt(given, 10) || memoryMax != strconv.FormatInt(limit.Value(), 10) {
		t.Errorf("memory.swap.max is %s and memory.max %s, not %d and %d", swapMax, memoryMax, given, limit.Value())
	}
	swapped := mostSwapped(process, filepath.Join(cgroup, "memory.swap.current"))
	step, alone := stepPassing(charges(t), 1, limit.Value()+given), endingUnder(t, limit)
	end, logs := endsAt(t, c, pod, step)
	most := <-swapped
	lab.Report("cluster: %s: %s after %d lines, with at most %s MiB in swap; the lab's charges end memory and swap "+
		"together during step %d, the limit alone during step %d", pod, terminated(end), lab.CountLines(logs),
		mib(most), step, alone)
	printed := c.follow(t, walkthrough.after)
	if end.Status.QOSClass != corev1.PodQOSBurstable {
		t.Errorf("%s is %s, not Burstable", pod, end.Status.QOSClass)
	}
	if step <= alone {
		t.Errorf("the swap given moves the end from step %d to step %d: no later", alone, step)
	}
	// By its end, all but the limit's worth of its charge was in swap.
	if want := int64(step-1)*blockBytes - limit.Value(); most < want {
		t.Errorf("at most %s MiB of it was in swap, not the %s MiB that its %d blocks hold over the limit", mib(most),
			mib(want), step-1)
	}
	if printed["kubectl logs "+pod] != logs {
		t.Errorf("kubectl logs shows not its log")
	}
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
