package e2e

import (
	"testing"

	corev1 "k8s.io/api/core/v1"
)

// The rules that the resize's and the swap's tests judge the kubelet's and
// the kernel's answers by, on planted answers and the lab's runs; they run
// on the host (-run '^TestRule').

func TestRuleARestartContainerResizeEndsTheFirstContainerBySIGTERMUnderTheNewLimit(t *testing.T) {
	// A run the lab once captured: the limits before and after the
	// patch (450Mi, 256Mi), and the end that the kubelet gave of the first
	// container, "Error 143". The capture shows only the last container's
	// ID, here another's; the first one's is planted.
	const (
		first = "containerd://4c1f0a2e9b7d4f3a8e6c5b2d1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f"
		other = "containerd://bfd1dd28007db88976da0d6612ebe2ce46ad95681741a183998ac019d5d59e61"
		limit = 268435456
		old   = 471859200
	)
	newLimit, oldLimit := "268435456", "471859200"
	endOfFirst := func(from, reason string, code int32) firstEnd {
		return firstEnd{from, corev1.ContainerStateTerminated{ContainerID: first, Reason: reason, ExitCode: code}}
	}
	kubelets := endOfFirst("the kubelet's", "Error", 143)
	containerds := endOfFirst("containerd's", "Error", 143)
	for _, test := range []struct {
		name                 string
		ends                 []firstEnd
		container, podCgroup string
		problems             int
	}{
		{"the lab's run: the kubelet's end, both cgroups at the new limit", []firstEnd{kubelets}, newLimit, newLimit, 0},
		{"the kubelet's end and containerd's", []firstEnd{kubelets, containerds}, newLimit, newLimit, 0},
		{"neither the kubelet nor containerd gave the end", nil, newLimit, newLimit, 0},
		{"the Pod's cgroup left at the old limit", []firstEnd{kubelets}, newLimit, oldLimit, 0},
		{"the first container OOM killed", []firstEnd{endOfFirst("the kubelet's", "OOMKilled", 137)}, newLimit,
			newLimit, 1},
		{"the first container completed", []firstEnd{endOfFirst("the kubelet's", "Completed", 0)}, newLimit, newLimit,
			1},
		{"containerd's end SIGKILL's where the kubelet's is SIGTERM's",
			[]firstEnd{kubelets, endOfFirst("containerd's", "Error", 137)}, newLimit, newLimit, 1},
		{"the end of another container", []firstEnd{{"the kubelet's",
			corev1.ContainerStateTerminated{ContainerID: other, Reason: "Error", ExitCode: 143}}}, newLimit, newLimit, 1},
		{"the restarted container at the old limit", []firstEnd{kubelets}, oldLimit, newLimit, 1},
		{"both cgroups at the old limit", []firstEnd{kubelets}, oldLimit, oldLimit, 1},
		{"the Pod's cgroup at neither limit", []firstEnd{kubelets}, newLimit, "max", 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := restartProblems(first, test.ends, test.container, test.podCgroup, limit, old)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleTheSwapAtTheEndIsTheShareThatLimitedSwapGives(t *testing.T) {
	// A run the lab once captured: the node's memory and swap, the
	// Pod's request of 400Mi under its 450Mi limit, the share that the
	// kubelet gave and memory.swap.max, and the most in swap that the lab
	// read, 117.88 MiB.
	const (
		memoryCapacity = 7276929024
		swapCapacity   = 2147479552
		request        = 419430400
		limit          = 471859200
		share          = 123777242
		swapMax        = 123777024
		mostInTheLab   = 123606138
	)
	if given := limitedSwap(request, memoryCapacity, swapCapacity); given != share {
		t.Errorf("LimitedSwap gives %d, not the kubelet's %d", given, share)
	}
	if pages := wholePages(share, pageOnTheClusterGuest); pages != swapMax {
		t.Errorf("the kernel takes %d, not the %d of memory.swap.max", pages, swapMax)
	}
	step := endingOf(t, columnOfTheClusterGuest, 1, limit+swapMax, spreadOnTheClusterGuest).step
	if step != 6 {
		t.Fatalf("memory and swap end the run during step %d, not step 6", step)
	}
	for _, test := range []struct {
		name     string
		most     int64
		problems int
	}{
		{"the lab's run", mostInTheLab, 0},
		{"the swap full", swapMax, 0},
		{"a spread short of full", swapMax - spreadOnTheClusterGuest, 0},
		{"a spread and a page short of full", swapMax - spreadOnTheClusterGuest - pageOnTheClusterGuest, 1},
		{"the 50 MiB that step 5's blocks hold over the limit", 50 * 1048576, 1},
		{"a spread and a page above the share", swapMax + spreadOnTheClusterGuest + pageOnTheClusterGuest, 1},
		{"none", 0, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := swapProblems(test.most, chargesOnTheClusterGuest, step, limit, swapMax, spreadOnTheClusterGuest)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}
