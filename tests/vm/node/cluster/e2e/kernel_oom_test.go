package e2e

import (
	"context"
	"encoding/json"
	"fmt"
	"os"
	"os/exec"
	"regexp"
	"strconv"
	"strings"
	"testing"

	corev1 "k8s.io/api/core/v1"

	"memramp.lab/guest/lab"
)

const kubeletConfig = "/var/lib/kubelet/config.yaml"

// The eviction's three Pods on the small node once its kubelet's eviction
// threshold is 1Mi, its reservation raised by the rest so that the
// allocatable memory stays: the Pods' cgroup is then held 1Mi above it,
// and a block's fill passes both at once, between two of the kubelet's
// looks. The kernel's OOM killer acts instead, in the Pods' cgroup, during
// the step that the charges give, and chooses by oom_score_adj: the
// BestEffort Pod's container, OOMKilled; no Pod is evicted.
func TestKernelOOM(t *testing.T) {
	page := readWalkthrough(t, "## 7. The kernel's OOM killer, where the kubelet cannot act")
	c := newCluster(t)
	push(t, releaseImage(t))
	podsLimit := c.thresholdOf1Mi(t)
	step := stepPassing(charges(t), 3, podsLimit)
	kills := kernelKills(t)
	c.follow(t, page.first)
	selector := "app.kubernetes.io/instance=" + evictionInstance
	scores := map[string]string{}
	for _, name := range []string{"memramp-besteffort", "memramp-burstable", "memramp-guaranteed"} {
		pod := c.waitForPod(t, selector, podBound, "running "+name,
			func(pod *corev1.Pod) bool { return pod.Name == name && running(pod) })
		scores[name] = firstLine(fmt.Sprintf("/proc/%d/oom_score_adj", processOf(t, pod).PID))
	}
	killed := c.waitForPod(t, selector, 2*podBound, "ended", ended)
	lines := 0
	for _, name := range []string{"memramp-burstable", "memramp-guaranteed"} {
		lines = max(lines, lab.CountLines(c.logs(t, name, false)))
	}
	c.follow(t, page.commands(t, "kubectl get pods"))
	kill := kernelKill(t, killed)
	lab.Report("cluster: the kernel's OOM killer: oom_score_adj %s; the Pods' cgroup held to %d bytes, which the "+
		"lab's charges pass with three Pods during step %d; %s (%s) ended %s during step %d; the kernel: %s",
		strings.Join(scoresOf(scores), ", "), podsLimit, step, killed.Name, killed.Status.QOSClass, terminated(killed),
		lines, kill)
	if killed.Name != "memramp-besteffort" || terminated(killed) != "OOMKilled 137 Failed" || lines != step {
		t.Errorf("%s ended %s during step %d, not the BestEffort Pod OOMKilled during step %d", killed.Name,
			terminated(killed), lines, step)
	}
	if scores["memramp-besteffort"] != "1000" || scores["memramp-guaranteed"] != "-997" {
		t.Errorf("the kubelet's oom_score_adj: %v", scores)
	}
	if !strings.Contains(kill, "oom_memcg=/kubepods.slice,") || !strings.Contains(kill, "kubepods-besteffort") {
		t.Errorf("the kernel's kill was not in the Pods' cgroup, of the BestEffort Pod: %s", kill)
	}
	if after := kernelKills(t); after != kills+1 {
		t.Errorf("the kernel's OOM killer acted %d times, not once", after-kills)
	}
	for _, left := range []string{"memramp-burstable", "memramp-guaranteed"} {
		if pod := c.pod(t, left); !running(pod) || pod.Status.Reason == "Evicted" {
			t.Errorf("%s is %s (%s), not running", left, pod.Status.Phase, pod.Status.Reason)
		}
	}
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/eviction"))
}

// thresholdOf1Mi restarts the kubelet with an eviction threshold of 1Mi and
// as much more reserved for the system as the threshold gave up, waits for
// it to hold the Pods' cgroup to the node's capacity less the reservation,
// and gives that limit; it puts the configuration back when the test ends.
func (c *cluster) thresholdOf1Mi(t *testing.T) int64 {
	original, err := os.ReadFile(kubeletConfig)
	if err != nil {
		t.Fatal(err)
	}
	reserved := regexp.MustCompile(`systemReserved: \{memory: "(\d+)"\}`).FindStringSubmatch(string(original))
	threshold := regexp.MustCompile(`evictionHard: \{memory.available: "(\d+)"\}`).FindStringSubmatch(string(original))
	if reserved == nil || threshold == nil {
		t.Fatalf("the kubelet's configuration reserves no memory for the system or has no eviction threshold")
	}
	system, _ := strconv.ParseInt(reserved[1], 10, 64)
	given, _ := strconv.ParseInt(threshold[1], 10, 64)
	const tight = 1048576
	changed := strings.Replace(string(original), reserved[0],
		fmt.Sprintf(`systemReserved: {memory: "%d"}`, system+given-tight), 1)
	changed = strings.Replace(changed, threshold[0], fmt.Sprintf(`evictionHard: {memory.available: "%d"}`, tight), 1)
	c.restartKubelet(t, changed)
	t.Cleanup(func() { c.restartKubelet(t, string(original)) })
	capacity := c.node(t).Status.Capacity[corev1.ResourceMemory]
	limit := capacity.Value() - (system + given - tight)
	if !lab.Eventually(podBound, func() bool {
		return firstLine("/sys/fs/cgroup/kubepods.slice/memory.max") == strconv.FormatInt(limit, 10)
	}) {
		t.Fatalf("the Pods' cgroup's memory.max is %s, not %d", firstLine("/sys/fs/cgroup/kubepods.slice/memory.max"), limit)
	}
	return limit
}

func (c *cluster) restartKubelet(t *testing.T, config string) {
	if err := os.WriteFile(kubeletConfig, []byte(config), 0o644); err != nil {
		t.Fatal(err)
	}
	if output, err := exec.Command("systemctl", "restart", "kubelet.service").CombinedOutput(); err != nil {
		t.Fatalf("restarting the kubelet: %v: %s", err, output)
	}
	threshold := regexp.MustCompile(`memory.available: "(\d+)"`).FindStringSubmatch(config)[1]
	var shown struct {
		KubeletConfig struct {
			EvictionHard   map[string]string `json:"evictionHard"`
			SystemReserved map[string]string `json:"systemReserved"`
		} `json:"kubeletconfig"`
	}
	if !lab.Eventually(podBound, func() bool {
		raw, err := c.client.CoreV1().RESTClient().Get().AbsPath("/api/v1/nodes/" + nodeName + "/proxy/configz").
			DoRaw(context.Background())
		return err == nil && json.Unmarshal(raw, &shown) == nil &&
			shown.KubeletConfig.EvictionHard["memory.available"] == threshold &&
			nodeCondition(c.node(t), corev1.NodeReady).Status == corev1.ConditionTrue
	}) {
		t.Fatalf("the kubelet did not come back with the threshold %s within %v", threshold, podBound)
	}
	lab.Report("cluster: the kubelet restarted with evictionHard %v, systemReserved %v",
		shown.KubeletConfig.EvictionHard, shown.KubeletConfig.SystemReserved)
}

func scoresOf(scores map[string]string) []string {
	var shown []string
	for _, name := range []string{"memramp-besteffort", "memramp-burstable", "memramp-guaranteed"} {
		shown = append(shown, name+" "+scores[name])
	}
	return shown
}

// kernelKills counts the kernel's OOM kills, by the line it logs of each:
// one kill of a container's whole cgroup (memory.oom.group) raised
// vmstat's oom_kill by two in the lab.
func kernelKills(t *testing.T) int {
	return strings.Count(lab.Output(t, "dmesg"), "oom-kill:constraint=")
}

// kernelKill is the kernel's log line of the OOM kill of a Pod's container.
func kernelKill(t *testing.T, pod *corev1.Pod) string {
	id := strings.TrimPrefix(pod.Status.ContainerStatuses[0].ContainerID, "containerd://")
	for line := range strings.Lines(lab.Output(t, "dmesg")) {
		if strings.Contains(line, "oom-kill:") && strings.Contains(line, "cri-containerd-"+id+".scope") {
			return strings.TrimSpace(line)
		}
	}
	return "no kill logged"
}
