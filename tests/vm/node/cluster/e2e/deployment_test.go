package e2e

import (
	"context"
	"fmt"
	"sort"
	"strconv"
	"strings"
	"testing"
	"time"

	autoscalingv2 "k8s.io/api/autoscaling/v2"
	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/watch"

	"memramp.lab/guest/lab"
)

const (
	deployment  = "memramp"
	hpaInstance = "memramp-hpa"
	blockBytes  = 104857600
)

// Deleting a Pod of the Deployment in its memramp's first pause: SIGTERM
// ends it at once with 143, within the Pod's grace period.
func TestPodDelete(t *testing.T) {
	expectedCode := expectedNumber(t, "stop")
	c := newCluster(t)
	c.apply(t, releaseImage(t), "", hpaInstance)
	pod := c.waitForPod(t, "app.kubernetes.io/instance="+hpaInstance, podBound, "running", running)
	process := processOf(t, pod)
	asleep := process.AsleepInFirstPause(t)
	codes := c.exitCodes(t, pod)
	ended := process.WatchEnd()
	sent := time.Now()
	c.kubectl(t, "delete", "pod", pod.Name)
	gone := time.Since(sent)
	lab.EndedAtOnce(t, asleep, sent, ended, "kubectl delete pod")
	code, seen := <-codes
	grace := int64(0)
	if pod.Spec.TerminationGracePeriodSeconds != nil {
		grace = *pod.Spec.TerminationGracePeriodSeconds
	}
	lab.Report("cluster: deleted %s in its first pause: exit code %d, gone after %d ms (grace period %d s)", pod.Name, code,
		gone.Milliseconds(), grace)
	// 143, not 137: SIGTERM ended it before the grace period's SIGKILL.
	if !seen || int(code) != expectedCode {
		t.Errorf("it ended with exit code %d (seen: %v), not %d", code, seen, expectedCode)
	}
}

// exitCodes watches a Pod until it is gone, and gives the last exit code
// of its container that the API showed.
func (c *cluster) exitCodes(t *testing.T, pod *corev1.Pod) <-chan int32 {
	ctx, cancel := context.WithTimeout(context.Background(), podBound)
	watcher, err := c.client.CoreV1().Pods(c.namespace).Watch(ctx, metav1.ListOptions{
		FieldSelector: "metadata.name=" + pod.Name, ResourceVersion: pod.ResourceVersion})
	if err != nil {
		cancel()
		t.Fatalf("watching %s: %v", pod.Name, err)
	}
	codes := make(chan int32, 1)
	go func() {
		defer cancel()
		defer close(codes)
		var code int32
		seen := false
		for event := range watcher.ResultChan() {
			if seen && event.Type == watch.Deleted {
				break
			}
			if updated, ok := event.Object.(*corev1.Pod); ok && len(updated.Status.ContainerStatuses) > 0 {
				if end := updated.Status.ContainerStatuses[0].State.Terminated; end != nil {
					code, seen = end.ExitCode, true
				}
			}
		}
		if seen {
			codes <- code
		}
	}()
	return codes
}

// A look at the autoscaler and the Deployment's first Pod: when it was
// taken, the autoscaler's replicas and utilisation, the first Pod's step
// before and after the metrics API's reading of it, how long after the
// line of the step before the reading was asked for, and that reading in
// bytes (-1 for none).
type look struct {
	at                    time.Duration
	desired, current      int32
	utilisation           string
	stepBefore, stepAfter int
	intoStep              time.Duration
	reading               int64
}

// The Deployment and its autoscaler, as its lesson walks a user
// through them, on the release image: the autoscaler
// asks for a second Pod at the step that lab_expect gives for its target and
// the Pod's request, and goes on to its maximum; the metrics API follows the
// first Pod's ramp at most a step behind.
func TestAutoscaler(t *testing.T) {
	onceMoreIfUnobserved(t, runAutoscaler)
}

// runAutoscaler is TestAutoscaler's case, in a namespace of its own; it
// gives what Prometheus could not observe of the first Pod.
func runAutoscaler(t *testing.T) string {
	walkthrough := readLesson(t, "autoscaler")
	c := newCluster(t)
	push(t, releaseImage(t))
	c.follow(t, walkthrough.first)
	selector := "app.kubernetes.io/instance=" + hpaInstance
	first := c.waitForPod(t, selector, podBound, "Ready", ready)
	imageID := first.Status.ContainerStatuses[0].ImageID
	lab.Report("cluster: the Deployment's first Pod %s runs %s", first.Name, imageID)
	if !strings.HasPrefix(imageID, "localhost/memramp@sha256:") {
		t.Errorf("its image is not the recipes' localhost/memramp")
	}
	factsAre(t, first, facts(t, processOf(t, first)), "deployment-hpa.yaml", corev1.PodQOSBurstable)

	hpa, err := c.client.AutoscalingV2().HorizontalPodAutoscalers(c.namespace).Get(context.Background(), deployment,
		metav1.GetOptions{})
	if err != nil || len(hpa.Spec.Metrics) == 0 || hpa.Spec.Metrics[0].Resource == nil ||
		hpa.Spec.Metrics[0].Resource.Target.AverageUtilization == nil {
		t.Fatalf("the autoscaler %s has no memory target: %v", deployment, err)
	}
	target, maximum := int64(*hpa.Spec.Metrics[0].Resource.Target.AverageUtilization), hpa.Spec.MaxReplicas
	scaled, err := c.client.AppsV1().Deployments(c.namespace).Get(context.Background(), deployment, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the Deployment %s: %v", deployment, err)
	}
	request := scaled.Spec.Template.Spec.Containers[0].Resources.Requests.Memory().Value()
	expectedStep, err := strconv.Atoi(lab.Expect(t, "rise", strconv.FormatInt(request, 10), strconv.FormatInt(target, 10)))
	if err != nil {
		t.Fatalf("lab_expect rise: %v", err)
	}

	rise, reached := c.watchAutoscaler(t, maximum, 1800*time.Second)
	looks, lines, highest := c.lookAtFirstPod(t, first.Name, reached)
	risen, rose := <-rise
	// Before the walkthrough deletes the Deployment.
	unobserved := ""
	if highest == maximum {
		unobserved = c.autoscalerMonitored(t, first.Name, lines, maximum)
	}

	c.shown(t, "get", "pods", "-l", selector)
	c.follow(t, walkthrough.after)
	roseAt := 0
	if rose {
		roseAt = stepAt(lines, risen)
		lab.Report("cluster: the API showed the autoscaler asking for a second Pod at %s; the first Pod's lines came at %s",
			risen.Format(time.RFC3339Nano), formatTimes(lines))
	}
	for _, problem := range rampProblems(looks) {
		t.Error(problem)
	}
	// The autoscaler acts on what the metrics API gives. Where every look
	// at the API during the expected step, and each step after it up to the
	// rise, found no reading of the first Pod, as on a busy machine, it
	// could rise only once the API gave one again.
	allowed := fmt.Sprintf("expected %d", expectedStep)
	blind := rose && roseAt > expectedStep && noReadings(looks, expectedStep, roseAt-1)
	if blind {
		allowed += fmt.Sprintf(" or later: the metrics API gave no reading in steps %d to %d", expectedStep, roseAt-1)
	}
	lab.Report("cluster: the autoscaler asked for a second Pod at step %d (%s), and for %d at most (maximum %d)", roseAt,
		allowed, highest, maximum)
	lab.Fact("autoscaler", map[string]any{"step": roseAt, "expected": expectedStep, "highest": highest, "maximum": maximum})
	if !rose || (roseAt != expectedStep && !blind) {
		t.Errorf("it rose at step %d (seen: %v), not %d", roseAt, rose, expectedStep)
	}
	if highest != maximum {
		t.Errorf("it asked for %d replicas at most, not its maximum of %d", highest, maximum)
	}
	return unobserved
}

func ready(pod *corev1.Pod) bool {
	for _, condition := range pod.Status.Conditions {
		if condition.Type == corev1.PodReady && condition.Status == corev1.ConditionTrue {
			return true
		}
	}
	return false
}

func formatTimes(times []time.Time) string {
	var formatted []string
	for _, at := range times {
		formatted = append(formatted, at.Format("15:04:05.000"))
	}
	return strings.Join(formatted, ", ")
}

// watchAutoscaler watches the autoscaler until it asks for its maximum, or
// the bound passes. It gives the moment the API first showed it asking for
// a second Pod, and, once it is done, the most replicas it asked for.
func (c *cluster) watchAutoscaler(t *testing.T, maximum int32, bound time.Duration) (<-chan time.Time, <-chan int32) {
	ctx, cancel := context.WithTimeout(context.Background(), bound)
	watcher, err := c.client.AutoscalingV2().HorizontalPodAutoscalers(c.namespace).Watch(ctx, metav1.ListOptions{
		FieldSelector: "metadata.name=" + deployment})
	if err != nil {
		cancel()
		t.Fatalf("watching the autoscaler: %v", err)
	}
	rise, reached := make(chan time.Time, 1), make(chan int32, 1)
	go func() {
		defer cancel()
		defer close(rise)
		var highest int32
		for event := range watcher.ResultChan() {
			hpa, ok := event.Object.(*autoscalingv2.HorizontalPodAutoscaler)
			if !ok {
				continue
			}
			desired := hpa.Status.DesiredReplicas
			if desired >= 2 && highest < 2 {
				rise <- time.Now()
			}
			highest = max(highest, desired)
			if highest >= maximum {
				break
			}
		}
		reached <- highest
	}()
	return rise, reached
}

// lookAtFirstPod looks every 5 s, until the autoscaler's watch is done, at
// the autoscaler and at the first Pod: its step, then the metrics API's
// reading of it, then its step again. It gives the looks, the times of the
// first run's lines, as the runtime gave them, and what the watch gave.
func (c *cluster) lookAtFirstPod(t *testing.T, pod string, done <-chan int32) ([]look, []time.Time, int32) {
	started := time.Now()
	var looks []look
	var lines []time.Time
	var last string
	for {
		select {
		case highest := <-done:
			return looks, lines, highest
		case <-time.After(5 * time.Second):
		}
		hpa, err := c.client.AutoscalingV2().HorizontalPodAutoscalers(c.namespace).Get(context.Background(), deployment,
			metav1.GetOptions{})
		if err != nil {
			continue
		}
		now := look{at: time.Since(started), desired: hpa.Status.DesiredReplicas, current: hpa.Status.CurrentReplicas,
			utilisation: "none", reading: -1}
		if len(hpa.Status.CurrentMetrics) > 0 && hpa.Status.CurrentMetrics[0].Resource != nil &&
			hpa.Status.CurrentMetrics[0].Resource.Current.AverageUtilization != nil {
			now.utilisation = fmt.Sprint(*hpa.Status.CurrentMetrics[0].Resource.Current.AverageUtilization)
		}
		before := c.lineTimes(t, pod)
		now.stepBefore = len(before)
		if len(before) > 0 {
			now.intoStep = time.Since(before[len(before)-1])
		}
		if usage, err := c.metrics.MetricsV1beta1().PodMetricses(c.namespace).Get(context.Background(), pod,
			metav1.GetOptions{}); err == nil && len(usage.Containers) > 0 {
			now.reading = usage.Containers[0].Usage.Memory().Value()
		}
		after := c.lineTimes(t, pod)
		now.stepAfter = len(after)
		// The first run's lines: after its tenth step, the Deployment
		// starts it again.
		if len(after) >= len(lines) {
			lines = after
		}
		looks = append(looks, now)
		shown := fmt.Sprintf("desired %d, current %d, utilisation %s%%, first Pod at step %d, %s", now.desired,
			now.current, now.utilisation, now.stepAfter, readingText(now.reading))
		if shown != last {
			fmt.Printf("[ HPA      ] after %d s: %s\n", int(now.at.Seconds()), shown)
			last = shown
		}
	}
}

func readingText(reading int64) string {
	if reading < 0 {
		return "no metrics"
	}
	return fmt.Sprintf("%.1f MiB", float64(reading)/1048576)
}

// lineTimes are the times of a Pod's progress lines, as the runtime gave
// them.
func (c *cluster) lineTimes(t *testing.T, pod string) []time.Time {
	output, err := c.client.CoreV1().Pods(c.namespace).GetLogs(pod, &corev1.PodLogOptions{Timestamps: true}).
		DoRaw(context.Background())
	if err != nil {
		return nil
	}
	var times []time.Time
	for line := range strings.Lines(string(output)) {
		stamp, text, _ := strings.Cut(strings.TrimSpace(line), " ")
		at, err := time.Parse(time.RFC3339Nano, stamp)
		if err == nil && strings.HasPrefix(text, "Allocating ") {
			times = append(times, at)
		}
	}
	sort.Slice(times, func(i, j int) bool { return times[i].Before(times[j]) })
	return times
}

// How late the metrics API's reading of a container may be: the
// kubelet's cAdvisor reads its cgroup every 15 s at the longest (its
// housekeeping, as the kubelet sets it), metrics-server takes the kubelet's
// readings every 15 s (its --metric-resolution, in node-up), and the step's
// fill, after its line, and both of them take longer when the emulator's
// processors are shared: a run beside CI's other guests gave the step
// before's blocks 38 s into a step. Less than a step, which a reading a
// whole step late passes.
const (
	kubeletHousekeepingAtMost = 15 * time.Second
	metricsResolution         = 15 * time.Second
	sharedProcessors          = 15 * time.Second
	metricsDelay              = kubeletHousekeepingAtMost + metricsResolution + sharedProcessors
)

// rampProblems holds the metrics API's readings of the first Pod, as
// kubectl top shows them, to its ramp, and says where they stray: a reading
// taken during step k holds the blocks of step k, or of step k - 1 while
// the step is no older than the metrics' delay, and never more than the
// blocks announced; a step seen to its end gives a reading of its own
// blocks at some look, or a look without one. Under load the API may give
// no reading for a while, but it gives some in at least half the steps.
func rampProblems(looks []look) []string {
	const slack = 8 * 1048576
	var problems []string
	withReadings := map[int]bool{}
	looked, behind := map[int]int{}, map[int]int{}
	lastLooked := 0
	for _, seen := range looks {
		if seen.stepBefore == seen.stepAfter {
			looked[seen.stepBefore]++
			lastLooked = max(lastLooked, seen.stepBefore)
		}
		if seen.reading < 0 || seen.stepBefore < 1 || seen.stepAfter > 10 {
			continue
		}
		withReadings[seen.stepBefore] = true
		if seen.reading > int64(seen.stepAfter)*blockBytes+slack {
			problems = append(problems, fmt.Sprintf("after %v, in step %d, the metrics API gave %s, more than announced",
				seen.at, seen.stepAfter, readingText(seen.reading)))
		}
		if seen.reading < int64(seen.stepBefore-1)*blockBytes {
			problems = append(problems, fmt.Sprintf("after %v, in step %d, the metrics API gave %s, more than a step behind",
				seen.at, seen.stepBefore, readingText(seen.reading)))
			continue
		}
		if seen.reading >= int64(seen.stepBefore)*blockBytes {
			continue
		}
		if seen.stepBefore == seen.stepAfter {
			behind[seen.stepBefore]++
		}
		if seen.intoStep > metricsDelay {
			problems = append(problems, fmt.Sprintf("after %v, %v into step %d, the metrics API still gave %s, "+
				"the step before's blocks, later than its delay of %v", seen.at, seen.intoStep, seen.stepBefore,
				readingText(seen.reading), metricsDelay))
		}
	}
	for step := 1; step < lastLooked; step++ {
		if looked[step] > 0 && behind[step] == looked[step] {
			problems = append(problems, fmt.Sprintf("each of the %d looks in step %d found the step before's blocks",
				looked[step], step))
		}
	}
	if len(withReadings) < 5 {
		problems = append(problems, fmt.Sprintf("the metrics API gave readings of the first Pod in %d steps, not 5 or more",
			len(withReadings)))
	}
	return problems
}

// stepAt is the step a Pod was in at a moment: how many of its lines had
// come by then, to the nanosecond.
func stepAt(lines []time.Time, at time.Time) int {
	step := 0
	for _, line := range lines {
		if !line.After(at) {
			step++
		}
	}
	return step
}

// noReadings is whether every look during the steps from one to another
// found no reading, and each of them had a look.
func noReadings(looks []look, from, to int) bool {
	for step := from; step <= to; step++ {
		looked := false
		for _, seen := range looks {
			if seen.stepBefore == step && seen.stepAfter == step {
				looked = true
				if seen.reading >= 0 {
					return false
				}
			}
		}
		if !looked {
			return false
		}
	}
	return true
}
