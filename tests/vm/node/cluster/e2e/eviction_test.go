package e2e

import (
	"context"
	"fmt"
	"os"
	"slices"
	"strings"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/client-go/tools/cache"

	"memramp.lab/guest/lab"
)

const evictionInstance = "memramp-eviction"

// evictedUnderPressure: the three Pods of the QoS classes growing together
// on the small node, as their lesson walks a user through them, on the
// release image: once their working sets pass the node's allocatable
// memory, during the step that the lab's charges give, the kubelet evicts
// the BestEffort Pod, says why, and marks the node under memory pressure;
// the others run on, and the kernel's OOM killer has killed nothing.
func evictedUnderPressure(t *testing.T, c *cluster, page walkthrough) {
	c.withoutMemoryPressure(t)
	allocatable := c.smallNodeAllocatable(t)
	step := endingHere(t, 3, allocatable.Value()).step
	kills := lab.OOMKills(t)
	c.follow(t, page.first)
	selector := "app.kubernetes.io/instance=" + evictionInstance
	evicted := c.waitForPod(t, selector, 2*podBound, "evicted", func(pod *corev1.Pod) bool {
		return pod.Status.Reason == "Evicted"
	})
	// The evicted container is gone with its log: the step is that of the
	// others, whose lines came within seconds of its own.
	lines := c.mostLines(t, "memramp-burstable", "memramp-guaranteed")
	node, err := c.waitForNode(time.Minute, func(node *corev1.Node) bool {
		return slices.ContainsFunc(node.Spec.Taints, func(taint corev1.Taint) bool {
			return taint.Key == corev1.TaintNodeMemoryPressure && taint.Effect == corev1.TaintEffectNoSchedule
		})
	})
	tainted := err == nil
	if !tainted {
		lab.Report("cluster: %s: the node's taint: %v", evictionInstance, err)
		node = c.node(t)
	}
	c.follow(t, page.commands(t, "kubectl describe nodes"))
	c.follow(t, page.commands(t, "kubectl get pods"))
	c.follow(t, page.commands(t, "kubectl get pod memramp-besteffort "))
	pressure := nodeCondition(node, corev1.NodeMemoryPressure)
	lab.Report("cluster: %s: evicted %s (%s) during step %d: %s; the lab's charges pass the allocatable %s with three "+
		"Pods during step %d", evictionInstance, evicted.Name, evicted.Status.QOSClass, lines, evicted.Status.Message,
		allocatable.String(), step)
	lab.Fact("eviction", map[string]any{"evicted": evicted.Name, "qos": evicted.Status.QOSClass, "lines": lines,
		"allocatable": allocatable.String(), "pods": 3, "step": step})
	lab.Report("cluster: %s: the node's %s=%s (%s), tainted %s: %v; the guest's %s", evictionInstance, pressure.Type,
		pressure.Status, pressure.Reason, corev1.TaintNodeMemoryPressure, tainted, memAvailable(t))
	if evicted.Status.QOSClass != corev1.PodQOSBestEffort || lines != step {
		t.Errorf("the kubelet evicted %s (%s) during step %d, not the BestEffort Pod during step %d", evicted.Name,
			evicted.Status.QOSClass, lines, step)
	}
	if !strings.Contains(evicted.Status.Message, "The node was low on resource: memory.") {
		t.Errorf("the eviction's message does not name the node's memory: %s", evicted.Status.Message)
	}
	if pressure.Status != corev1.ConditionTrue || !tainted {
		t.Errorf("the node's MemoryPressure is %s and its taint there: %v", pressure.Status, tainted)
	}
	for _, left := range []string{"memramp-burstable", "memramp-guaranteed"} {
		pod := c.pod(t, left)
		lab.Report("cluster: %s: %s (%s) is %s", evictionInstance, left, pod.Status.QOSClass, pod.Status.Phase)
		if !running(pod) {
			t.Errorf("%s is not running once the BestEffort Pod was evicted: %s", left, pod.Status.Phase)
		}
	}
	if after := lab.OOMKills(t); after != kills {
		t.Errorf("the kernel's OOM killer killed %d times meanwhile", after-kills)
	}
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/eviction"))
}

// waitForNode watches the node until it meets the condition, within the
// bound, and gives it.
func (c *cluster) waitForNode(bound time.Duration, condition func(*corev1.Node) bool) (*corev1.Node, error) {
	watched := cache.NewListWatchFromClient(c.client.CoreV1().RESTClient(), "nodes", "",
		fields.OneTermEqualSelector("metadata.name", nodeName))
	return watchUntil(watched, &corev1.Node{}, bound, condition, func(node *corev1.Node) string {
		return fmt.Sprintf("%s: %s=%s, taints %v", node.Name, corev1.NodeMemoryPressure,
			nodeCondition(node, corev1.NodeMemoryPressure).Status, node.Spec.Taints)
	})
}

func (c *cluster) node(t *testing.T) *corev1.Node {
	node, err := c.client.CoreV1().Nodes().Get(context.Background(), nodeName, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the node: %v", err)
	}
	return node
}

// smallNodeAllocatable is the node's allocatable memory, which fails the
// test unless it is the small node's, that the lessons are reckoned for.
func (c *cluster) smallNodeAllocatable(t *testing.T) resource.Quantity {
	t.Helper()
	allocatable := c.node(t).Status.Allocatable[corev1.ResourceMemory]
	if allocatable.Value() != lab.SmallNodeAllocatable {
		t.Fatalf("the node's allocatable memory is %s, not the small node's %d bytes", allocatable.String(),
			lab.SmallNodeAllocatable)
	}
	return allocatable
}

func nodeCondition(node *corev1.Node, kind corev1.NodeConditionType) corev1.NodeCondition {
	for _, condition := range node.Status.Conditions {
		if condition.Type == kind {
			return condition
		}
	}
	return corev1.NodeCondition{Type: kind}
}

// memAvailable is the kernel's estimate of the guest's free memory, as
// "MemAvailable: 1234 kB".
func memAvailable(t *testing.T) string {
	text, err := os.ReadFile("/proc/meminfo")
	if err != nil {
		t.Fatalf("/proc/meminfo: %v", err)
	}
	for line := range strings.Lines(string(text)) {
		if strings.HasPrefix(line, "MemAvailable:") {
			return strings.Join(strings.Fields(line), " ")
		}
	}
	return "no MemAvailable"
}
