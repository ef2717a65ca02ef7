package e2e

import (
	"context"
	"encoding/json"
	"fmt"
	"maps"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"slices"
	"strconv"
	"strings"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	kubeletconfigv1beta1 "k8s.io/kubelet/config/v1beta1"
	sigsyaml "sigs.k8s.io/yaml"

	"memramp.lab/guest/lab"
)

const (
	memoryAvailable = "memory.available"
	// How long the kubelet holds a pressure condition once the pressure has
	// gone: its default evictionPressureTransitionPeriod.
	pressureTransition = 5 * time.Minute
)

// killedByTheKernel: the eviction's three Pods on the small node once its
// kubelet has the lesson's drop-in, no memory threshold and the memory
// that the threshold held back reserved instead, so that the allocatable
// memory stays: the Pods' cgroup is then held to it, and the kubelet
// evicts nothing however close to it the Pods come. The kernel's OOM
// killer acts instead, once, in the Pods' cgroup, during the step that the
// charges give, and kills the task of the highest badness that it logged:
// what a task holds, and its oom_score_adj in thousandths of the cgroup's
// limit. The kubelet gives the Burstable Pod 1000 less the thousandths of
// the node's memory that it requests: where that leaves it more than a
// block's pages below the BestEffort Pod's 1000, the Burstable Pod scores
// lower even a block ahead, and the kill is the BestEffort Pod's memramp,
// never the Guaranteed one's; no Pod is evicted.
func killedByTheKernel(t *testing.T, c *cluster, page walkthrough) {
	podsLimit := c.withLessonsKubelet(t, "kernel-oom")
	c.withoutMemoryPressure(t)
	step := endingHere(t, 3, podsLimit).step
	kills := kernelKills(t)
	c.follow(t, page.first)
	selector := "app.kubernetes.io/instance=" + evictionInstance
	pods := []string{"memramp-besteffort", "memramp-burstable", "memramp-guaranteed"}
	scores := map[string]string{}
	for _, name := range pods {
		pod := c.waitForPod(t, selector, podBound, "running "+name,
			func(pod *corev1.Pod) bool { return pod.Name == name && running(pod) })
		scores[name] = firstLine(fmt.Sprintf("/proc/%d/oom_score_adj", processOf(t, pod).PID))
	}
	killed := c.waitForPod(t, selector, 2*podBound, "ended", ended)
	if killed.Status.Reason == "Evicted" {
		t.Fatalf("the kubelet evicted %s (%s): %s", killed.Name, killed.Status.QOSClass, killed.Status.Message)
	}
	lines := c.mostLines(t, pods...)
	c.follow(t, page.commands(t, "kubectl get pods"))
	kill, badness := kernelKill(t, killed, podsLimit)
	lab.Report("cluster: the kernel's OOM killer: oom_score_adj %s; the Pods' cgroup held to %d bytes, which the "+
		"lab's charges pass with three Pods during step %d; %s (%s) ended %s during step %d", strings.Join(scoresOf(scores), ", "),
		podsLimit, step, killed.Name, killed.Status.QOSClass, terminated(killed), lines)
	lab.Report("cluster: the kernel's badness of each memramp (pages): %s; it killed: %s", badness, kill)
	lab.Fact("kernel-oom", map[string]any{"scores": scores, "cgroup": podsLimit, "step": step, "killed": killed.Name,
		"ended": terminated(killed), "lines": lines, "badness": badnessByScore(badness)})
	if !oomKilled(t, killed) || lines != step {
		t.Errorf("%s (%s) ended %s during step %d, not OOMKilled during step %d", killed.Name, killed.Status.QOSClass,
			terminated(killed), lines, step)
	}
	capacity := c.node(t).Status.Capacity[corev1.ResourceMemory]
	request := c.pod(t, "memramp-burstable").Spec.Containers[0].Resources.Requests[corev1.ResourceMemory]
	for _, problem := range victimProblems(killed.Status.QOSClass, scores, request.Value(), capacity.Value(), podsLimit) {
		t.Error(problem)
	}
	if !strings.Contains(kill, "oom_memcg=/kubepods.slice,") {
		t.Errorf("the kernel's kill was not in the Pods' cgroup: %s", kill)
	}
	if after := kernelKills(t); after != kills+1 {
		t.Errorf("the kernel's OOM killer acted %d times, not once", after-kills)
	}
	for _, left := range pods {
		if pod := c.pod(t, left); left != killed.Name && (!running(pod) || pod.Status.Reason == "Evicted") {
			t.Errorf("%s is %s (%s), not running", left, pod.Status.Phase, pod.Status.Reason)
		}
	}
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/kernel-oom"))
}

// withLessonsKubelet hands the kubelet the drop-in of a lesson's folder as
// a user would, after those it has, restarts it, and waits for it to show
// the drop-in's memory threshold and to hold the Pods' cgroup to the memory
// that it reserves no more (capacity less systemReserved and kubeReserved),
// which it gives. Once the test's Pods are gone it takes the drop-in away
// and restarts the kubelet with what it had.
func (c *cluster) withLessonsKubelet(t *testing.T, lesson string) int64 {
	dropIn := lessonsDropIn(t, lesson)
	before := c.kubeletConfiguration(t)
	installed := filepath.Join(lab.Setting(t, "kubelet_drop_ins"), "60-"+lesson+".conf")
	threshold := dropIn.EvictionHard[memoryAvailable]
	c.restartKubelet(t, func() error { return os.WriteFile(installed, dropIn.text, 0o644) },
		"the threshold "+threshold, withThreshold(threshold))
	restored := before.EvictionHard[memoryAvailable]
	c.restoreAtTheEnd(t, func() error { return os.Remove(installed) }, "the threshold "+restored,
		withThreshold(restored))
	shown := c.kubeletConfiguration(t)
	capacity := c.node(t).Status.Capacity[corev1.ResourceMemory]
	limit := capacity.Value()
	for _, reserved := range []map[string]string{shown.SystemReserved, shown.KubeReserved} {
		if given, ok := reserved[string(corev1.ResourceMemory)]; ok {
			quantity := resource.MustParse(given)
			limit -= quantity.Value()
		}
	}
	if !lab.Eventually(podBound, func() bool {
		return firstLine("/sys/fs/cgroup/kubepods.slice/memory.max") == strconv.FormatInt(limit, 10)
	}) {
		t.Fatalf("the Pods' cgroup's memory.max is %s, not %d", firstLine("/sys/fs/cgroup/kubepods.slice/memory.max"), limit)
	}
	return limit
}

// dropIn is a kubelet's drop-in as its file holds it, and as the kubelet
// reads it.
type dropIn struct {
	text []byte
	kubeletconfigv1beta1.KubeletConfiguration
}

// lessonsDropIn reads the kubelet's drop-in of a lesson's folder, which
// fails the test unless it is a KubeletConfiguration, field for field.
func lessonsDropIn(t *testing.T, lesson string) dropIn {
	path := filepath.Join(lab.Disk, "deploy", "kubernetes", lesson, "kubelet-drop-in.conf")
	text, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	read := dropIn{text: text}
	if err := sigsyaml.UnmarshalStrict(text, &read.KubeletConfiguration); err != nil {
		t.Fatalf("%s: %v", path, err)
	}
	if read.Kind != "KubeletConfiguration" || read.APIVersion != kubeletconfigv1beta1.SchemeGroupVersion.String() {
		t.Fatalf("%s is a %s %s, not a KubeletConfiguration", path, read.APIVersion, read.Kind)
	}
	return read
}

// kubeletConfiguration is the configuration that the kubelet runs with, its
// drop-ins merged, as its configz endpoint gives it.
func (c *cluster) kubeletConfiguration(t *testing.T) kubeletconfigv1beta1.KubeletConfiguration {
	shown, err := c.configz()
	if err != nil {
		t.Fatalf("the kubelet's configuration: %v", err)
	}
	return shown
}

func (c *cluster) configz() (kubeletconfigv1beta1.KubeletConfiguration, error) {
	var shown struct {
		KubeletConfig kubeletconfigv1beta1.KubeletConfiguration `json:"kubeletconfig"`
	}
	raw, err := c.client.CoreV1().RESTClient().Get().AbsPath("/api/v1/nodes/" + nodeName + "/proxy/configz").
		DoRaw(context.Background())
	if err == nil {
		err = json.Unmarshal(raw, &shown)
	}
	return shown.KubeletConfig, err
}

// withoutMemoryPressure waits for the node to leave the memory pressure that
// an eviction before may have left it in, for as long as the kubelet holds
// the condition after the pressure has gone, and its taint with it.
func (c *cluster) withoutMemoryPressure(t *testing.T) {
	t.Helper()
	started := time.Now()
	if _, err := c.waitForNode(pressureTransition+podBound, func(node *corev1.Node) bool {
		return nodeCondition(node, corev1.NodeMemoryPressure).Status != corev1.ConditionTrue &&
			!slices.ContainsFunc(node.Spec.Taints, func(taint corev1.Taint) bool {
				return taint.Key == corev1.TaintNodeMemoryPressure
			})
	}); err != nil {
		t.Fatalf("the node out of memory pressure: %v", err)
	}
	lab.Report("cluster: the node was out of memory pressure %v on", time.Since(started).Round(time.Second))
}

// restoreAtTheEnd gives the kubelet back what it had when the test ends,
// through restartKubelet, once the test's namespace has gone with its Pods:
// a kubelet of other thresholds would evict them as they grew, or a next
// test's. A restore with the namespace still there fails the test.
func (c *cluster) restoreAtTheEnd(t *testing.T, change func() error, what string,
	took func(kubeletconfigv1beta1.KubeletConfiguration) bool) {
	t.Cleanup(func() {
		c.removeNamespace(t)
		if _, err := c.client.CoreV1().Namespaces().Get(context.Background(), c.namespace,
			metav1.GetOptions{}); !apierrors.IsNotFound(err) {
			t.Errorf("the kubelet's configuration came back with the namespace %s still there (%v)", c.namespace, err)
		}
		c.restartKubelet(t, change, what, took)
	})
}

// restartKubelet makes a change to the kubelet's drop-ins, restarts it, and
// waits for it to be Ready with a configuration that took shows it took, as
// what says, which it gives.
func (c *cluster) restartKubelet(t *testing.T, change func() error, what string,
	took func(kubeletconfigv1beta1.KubeletConfiguration) bool) kubeletconfigv1beta1.KubeletConfiguration {
	if err := change(); err != nil {
		t.Fatal(err)
	}
	if output, err := exec.Command("systemctl", "restart", "kubelet.service").CombinedOutput(); err != nil {
		t.Fatalf("restarting the kubelet: %v: %s", err, output)
	}
	var shown kubeletconfigv1beta1.KubeletConfiguration
	if !lab.Eventually(podBound, func() bool {
		var err error
		shown, err = c.configz()
		return err == nil && took(shown) && nodeCondition(c.node(t), corev1.NodeReady).Status == corev1.ConditionTrue
	}) {
		t.Fatalf("the kubelet did not come back with %s within %v", what, podBound)
	}
	factor := "none"
	if shown.MemoryThrottlingFactor != nil {
		factor = strconv.FormatFloat(*shown.MemoryThrottlingFactor, 'g', -1, 64)
	}
	lab.Report("cluster: the kubelet restarted with evictionHard %v, systemReserved %v, kubeReserved %v, feature gates %v, "+
		"memoryThrottlingFactor %s", shown.EvictionHard, shown.SystemReserved, shown.KubeReserved, shown.FeatureGates, factor)
	return shown
}

// withThreshold is whether a kubelet's configuration has the memory
// threshold given.
func withThreshold(threshold string) func(kubeletconfigv1beta1.KubeletConfiguration) bool {
	return func(shown kubeletconfigv1beta1.KubeletConfiguration) bool {
		return shown.EvictionHard[memoryAvailable] == threshold
	}
}

// victimProblems: the kubelet gave each Pod's memramp the oom_score_adj of
// its QoS class, the Burstable one's for its request on a node of the
// capacity given; that leaves the Burstable Pod more than a block's pages
// below the BestEffort one in a cgroup of the limit given; and so the
// kernel killed the BestEffort Pod's memramp.
func victimProblems(killed corev1.PodQOSClass, scores map[string]string, request, capacity, limit int64) []string {
	var problems []string
	burstable := burstableScore(request, capacity)
	expected := map[string]string{"memramp-besteffort": "1000", "memramp-burstable": strconv.FormatInt(burstable, 10),
		"memramp-guaranteed": "-997"}
	if !maps.Equal(scores, expected) {
		problems = append(problems, fmt.Sprintf("the kubelet's oom_score_adj: %v, not %v", scores, expected))
	}
	// The kernel counts oom_score_adj in thousandths of the cgroup's pages.
	if margin := (1000 - burstable) * (limit / 4096 / 1000); margin <= blockBytes/4096 {
		problems = append(problems, fmt.Sprintf("the Burstable Pod's oom_score_adj %d puts it %d pages below the "+
			"BestEffort one, no more than a block's %d: which of the two the kernel kills is a race", burstable, margin,
			blockBytes/4096))
	}
	if killed != corev1.PodQOSBestEffort {
		problems = append(problems, fmt.Sprintf("the kernel killed the %s Pod's memramp, not the BestEffort one's", killed))
	}
	return problems
}

// burstableScore is the oom_score_adj that the kubelet gives a Burstable
// Pod's container for its memory request on a node of the capacity given.
func burstableScore(request, capacity int64) int64 {
	return min(max(1000-1000*request/capacity, 2), 999)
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

// kernelKill is the kernel's log line of the OOM kill of a Pod's container,
// and the badness of each memramp in the tasks it logged before it, as
// "PID ADJ POINTS"; a kill of another task than that of the highest badness
// fails the test.
func kernelKill(t *testing.T, pod *corev1.Pod, limit int64) (string, string) {
	id := bareContainerID(pod.Status.ContainerStatuses[0].ContainerID)
	stamp := regexp.MustCompile(`^\[\s*\d+\.\d+\]\s?`)
	var tasks []string
	for line := range strings.Lines(lab.Output(t, "dmesg")) {
		line = stamp.ReplaceAllString(strings.TrimSpace(line), "")
		switch {
		case strings.HasPrefix(line, "Tasks state"):
			tasks = nil
		case strings.HasPrefix(line, "["):
			tasks = append(tasks, line)
		case strings.Contains(line, "oom-kill:") && strings.Contains(line, "cri-containerd-"+id+".scope"):
			victim := regexp.MustCompile(`,pid=(\d+),`).FindStringSubmatch(line)
			worst, shown := worstOf(t, tasks, limit/4096)
			if victim == nil || victim[1] != worst {
				t.Errorf("the kernel killed %v, not the task of the highest badness, %s", victim, worst)
			}
			return line, shown
		}
	}
	t.Errorf("the kernel logged no OOM kill of %s", pod.Name)
	return "no kill logged", ""
}

// badnessByScore is the badness of each memramp, as worstOf shows them
// ("PID ADJ POINTS, ..."), by its oom_score_adj.
func badnessByScore(shown string) map[string]string {
	byScore := map[string]string{}
	for task := range strings.SplitSeq(shown, ", ") {
		if fields := strings.Fields(task); len(fields) == 3 {
			byScore[fields[1]] = fields[2]
		}
	}
	return byScore
}

// worstOf is the task of the highest badness in the kernel's dump of them,
// as oom_badness reckons it in a cgroup of that many pages: resident pages,
// swapped ones and page tables', and oom_score_adj thousandths of the
// cgroup; and the memramps' badness.
func worstOf(t *testing.T, dump []string, pages int64) (string, string) {
	if len(dump) == 0 {
		t.Fatal("the kernel dumped no tasks before the kill")
	}
	// "[  pid  ]   uid  tgid total_vm      rss ... swapents oom_score_adj name"
	_, header, _ := strings.Cut(dump[0], "]")
	columns := strings.Fields(header)
	worst, most := "", int64(0)
	var shown []string
	for _, line := range dump[1:] {
		pid, rest, _ := strings.Cut(strings.TrimPrefix(line, "["), "]")
		fields := strings.Fields(rest)
		if len(fields) != len(columns) {
			continue
		}
		value := func(name string) int64 {
			number, _ := strconv.ParseInt(fields[slices.Index(columns, name)], 10, 64)
			return number
		}
		points := value("rss") + value("swapents") + value("pgtables_bytes")/4096 + value("oom_score_adj")*(pages/1000)
		if worst == "" || points > most {
			worst, most = strings.TrimSpace(pid), points
		}
		if fields[len(fields)-1] == "memramp" {
			shown = append(shown, fmt.Sprintf("%s %d %d", strings.TrimSpace(pid), value("oom_score_adj"), points))
		}
	}
	return worst, strings.Join(shown, ", ")
}
