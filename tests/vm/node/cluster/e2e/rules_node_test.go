package e2e

import (
	"testing"

	corev1 "k8s.io/api/core/v1"

	"memramp.lab/guest/lab"
)

// The rules that the node's tests judge the kernel's and the kubelet's
// answers by, on planted answers; they run on the host (-run '^TestRule').

func TestRuleTheKernelKillsTheBestEffortPodOfTheSmallNode(t *testing.T) {
	const (
		request  = 268435456                // the Burstable Pod's 256Mi
		capacity = 4112515072               // the small node's 3922 MiB
		limit    = lab.SmallNodeAllocatable // its Pods' cgroup
	)
	withBurstable := func(score string) map[string]string {
		return map[string]string{"memramp-besteffort": "1000", "memramp-burstable": score, "memramp-guaranteed": "-997"}
	}
	scores := withBurstable("935")
	for _, test := range []struct {
		name     string
		killed   corev1.PodQOSClass
		scores   map[string]string
		capacity int64
		problems int
	}{
		{"the BestEffort Pod killed, each score the kubelet's", corev1.PodQOSBestEffort, scores, capacity, 0},
		{"the Burstable Pod killed", corev1.PodQOSBurstable, scores, capacity, 1},
		{"the Burstable Pod's score not the kubelet's for its request", corev1.PodQOSBestEffort, withBurstable("1000"),
			capacity, 1},
		// 4924 MiB: the Burstable Pod's 949 leaves it 82 MiB below, less than a block.
		{"a node whose memory leaves the margin short of a block", corev1.PodQOSBestEffort, withBurstable("949"),
			5163188224, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			if problems := victimProblems(test.killed, test.scores, request, test.capacity, limit); len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleTheKubeletsScoreOfABurstablePodIsOfItsRequest(t *testing.T) {
	const capacity = 4112515072 // the small node's 3922 MiB
	for _, test := range []struct {
		name    string
		request int64
		score   int64
	}{
		{"256Mi of the small node", 268435456, 935},
		{"a request of a byte, short of BestEffort's 1000", 1, 999},
		{"a request of twice the node, above Guaranteed's -997", 2 * capacity, 2},
	} {
		t.Run(test.name, func(t *testing.T) {
			if score := burstableScore(test.request, capacity); score != test.score {
				t.Errorf("%d, not the kubelet's %d", score, test.score)
			}
		})
	}
}

func TestRuleEachOOMKillOfTheNamespaceIsCountedByTheKubeletsEnd(t *testing.T) {
	kill := func(id string) string {
		return "[  812.442001] oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=cri-containerd-" + id +
			".scope,mems_allowed=0,oom_memcg=/kubepods.slice/kubepods-pod1f30.slice,task_memcg=/kubepods.slice/" +
			"kubepods-pod1f30.slice/cri-containerd-" + id + ".scope,task=memramp,pid=2820,uid=65534\n"
	}
	kernelLog := kill("aa01") + kill("bb02") + "[  813.000000] Memory cgroup out of memory: Killed process 2820 (memramp)\n" +
		kill("cc03") + kill("dd04") + kill("ee05") + kill("ff06")
	ends := map[string]string{"aa01": "OOMKilled 137", "bb02": "Error 137", "cc03": "", "dd04": "Completed 0",
		"ee05": "OOMKilled 137", "0bad": "Error 137"}
	counts := oomKillEnds(kernelLog, ends)
	want := map[string]int{"kills": 5, "OOMKilled": 2, "Error": 1, "other": 1, "unreported": 1}
	for what, count := range want {
		if counts[what] != count {
			t.Errorf("%s: %d, not %d (%v)", what, counts[what], count, counts)
		}
	}
}
