package e2e

import (
	"context"
	"fmt"
	"strings"
	"testing"

	appsv1 "k8s.io/api/apps/v1"
	autoscalingv2 "k8s.io/api/autoscaling/v2"
	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/apimachinery/pkg/util/yaml"
	"k8s.io/client-go/tools/cache"

	"memramp.lab/guest/lab"
)

const schedulingInstance = "memramp-scheduling"

// scheduledUpToTheRequests: the Deployment scaled out past what the node's
// allocatable memory holds by the Pods' requests, as its lesson walks a
// user through it, on the release image: as many Pods run as the requests
// fit, the next stays Pending with the scheduler's reason, and the
// autoscaler counts it.
func scheduledUpToTheRequests(t *testing.T, c *cluster, page walkthrough) {
	c.withoutMemoryPressure(t)
	request := c.requestOf(t)
	allocatable := c.smallNodeAllocatable(t)
	fits := allocatable.Value() / request
	c.follow(t, page.first)
	c.follow(t, page.commands(t, "kubectl get nodes "))
	selector := "app.kubernetes.io/instance=" + schedulingInstance
	pending := c.waitForPod(t, selector, 2*podBound, "unschedulable", unschedulable)
	// The autoscaler's status follows the Deployment's replicas at its next look.
	watched := cache.NewListWatchFromClient(c.client.AutoscalingV2().RESTClient(), "horizontalpodautoscalers",
		c.namespace, fields.OneTermEqualSelector("metadata.name", schedulingInstance))
	autoscaler, err := watchUntil(watched, &autoscalingv2.HorizontalPodAutoscaler{}, podBound,
		func(autoscaler *autoscalingv2.HorizontalPodAutoscaler) bool {
			return int64(autoscaler.Status.CurrentReplicas) > fits
		}, func(autoscaler *autoscalingv2.HorizontalPodAutoscaler) string {
			return fmt.Sprintf("%s: %d replicas, %d desired", autoscaler.Name, autoscaler.Status.CurrentReplicas,
				autoscaler.Status.DesiredReplicas)
		})
	if err != nil {
		t.Fatalf("the autoscaler counting more replicas than the %d the node holds: %v", fits, err)
	}
	c.follow(t, page.commands(t, "kubectl get events "))
	c.follow(t, page.commands(t, "kubectl get hpa "))
	placed := c.placedPods(t, selector)
	reason := scheduledCondition(pending)
	lab.Report("cluster: %s: allocatable %s, requests of %d bytes: %d placed, %s Pending: %s; the autoscaler: %d "+
		"replicas, %d desired", schedulingInstance, allocatable.String(), request, placed, pending.Name, reason.Message,
		autoscaler.Status.CurrentReplicas, autoscaler.Status.DesiredReplicas)
	if int64(placed) != fits {
		t.Errorf("%d Pods were placed on the node, not the %d whose requests its allocatable %s holds", placed, fits,
			allocatable.String())
	}
	if !strings.Contains(reason.Message, "Insufficient memory") {
		t.Errorf("the scheduler's reason is not the node's memory: %s", reason.Message)
	}
	if int64(autoscaler.Status.CurrentReplicas) <= fits || autoscaler.Status.DesiredReplicas < autoscaler.Status.CurrentReplicas {
		t.Errorf("the autoscaler counts %d replicas and wants %d, which the node holds", autoscaler.Status.CurrentReplicas,
			autoscaler.Status.DesiredReplicas)
	}
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/scheduling"))
}

// requestOf is the memory request in bytes of the scheduling recipe's Pods,
// as the recipes render it.
func (c *cluster) requestOf(t *testing.T) int64 {
	rendered := c.kubectl(t, "kustomize", lab.Disk+"/deploy/kubernetes/scheduling")
	decoder := yaml.NewYAMLOrJSONDecoder(strings.NewReader(rendered), 4096)
	for {
		var deployment appsv1.Deployment
		if err := decoder.Decode(&deployment); err != nil {
			t.Fatalf("the scheduling recipe renders no Deployment: %v", err)
		}
		if deployment.Kind == "Deployment" {
			request := deployment.Spec.Template.Spec.Containers[0].Resources.Requests[corev1.ResourceMemory]
			return request.Value()
		}
	}
}

func scheduledCondition(pod *corev1.Pod) corev1.PodCondition {
	for _, condition := range pod.Status.Conditions {
		if condition.Type == corev1.PodScheduled {
			return condition
		}
	}
	return corev1.PodCondition{}
}

// unschedulable is a Pod that the scheduler found no node for.
func unschedulable(pod *corev1.Pod) bool {
	condition := scheduledCondition(pod)
	return condition.Status == corev1.ConditionFalse && condition.Reason == corev1.PodReasonUnschedulable
}

// placedPods counts the Pods of the selector that are bound to the node.
func (c *cluster) placedPods(t *testing.T, selector string) int {
	pods, err := c.client.CoreV1().Pods(c.namespace).List(context.Background(), metav1.ListOptions{LabelSelector: selector})
	if err != nil {
		t.Fatal(err)
	}
	placed := 0
	for _, pod := range pods.Items {
		if pod.Spec.NodeName != "" {
			placed++
		}
	}
	return placed
}
