package e2e

import (
	"context"
	"fmt"
	"math"
	"slices"
	"sync"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/apis/meta/v1/unstructured"
	"k8s.io/apimachinery/pkg/runtime/schema"

	"memramp.lab/guest/lab"
)

const (
	vpaOffInstance     = "memramp-vpa-off"
	vpaInPlaceInstance = "memramp-vpa-inplace"
	// The recommender's defaults, which the lab's keeps: its histogram of
	// memory peaks, whose first bucket is 10 MB wide and each next one 5%
	// wider, recommends the end of a peak's bucket with a margin of 15%, and
	// never less than 250Mi.
	vpaFirstBucket = 1e7
	vpaGrowth      = 1.05
	vpaMargin      = 0.15
	vpaLeast       = 250 << 20
	// After an OOM kill, it counts as a peak the container's request, or
	// its peak if higher, plus 100Mi or times 1.2, whichever is more.
	vpaKillRaise = 100 << 20
	vpaKillRatio = 1.2
	// The in-place recipe's maximum.
	vpaMaximum = "1100Mi"
	// The most runs the in-place ramp may take before it fits: the
	// recommendation grows by 100Mi at least after each kill.
	vpaRunBound = 12
)

var verticalPodAutoscalers = schema.GroupVersionResource{Group: "autoscaling.k8s.io", Version: "v1",
	Resource: "verticalpodautoscalers"}

// The two Deployments under the vertical autoscaler, as docs/kubernetes.md
// walks a user through them, side by side: one in mode Off on the release
// image, whose recommendation follows the ramp's steps, and one under a
// limit that ends its ramp, in mode InPlaceOrRecreate on the short-pause
// image, resized after each OOM kill until its ramp fits.
func TestVerticalAutoscaler(t *testing.T) {
	page := readWalkthrough(t, "## 8. The vertical autoscaler")
	c := newCluster(t)
	push(t, releaseImage(t))
	// The walkthrough's kubeconfig is made in the test's folder, not in a
	// subtest's, which goes when the subtest ends.
	c.userConfig(t)
	var all sync.WaitGroup
	all.Go(func() { t.Run("Off", func(t *testing.T) { recommendedAlongTheRamp(t, c, page) }) })
	all.Go(func() { t.Run("InPlaceOrRecreate", func(t *testing.T) { resizedAfterEachKill(t, c, page) }) })
	all.Wait()
	c.follow(t, page.commands(t, "kubectl get vpa"))
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/vertical-autoscaler"))
}

// recommendation is the memory that a VerticalPodAutoscaler recommends for
// its one container.
type recommendation struct {
	lower, target, upper resource.Quantity
}

func (r recommendation) String() string {
	return fmt.Sprintf("lower bound %s, target %s, upper bound %s", r.lower.String(), r.target.String(), r.upper.String())
}

// recommendationOf is a VerticalPodAutoscaler's recommendation, and whether
// it has one yet.
func (c *cluster) recommendationOf(t *testing.T, name string) (recommendation, bool) {
	t.Helper()
	found, err := c.dynamic.Resource(verticalPodAutoscalers).Namespace(c.namespace).Get(context.Background(), name,
		metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the VerticalPodAutoscaler %s: %v", name, err)
	}
	containers, _, _ := unstructured.NestedSlice(found.Object, "status", "recommendation", "containerRecommendations")
	if len(containers) == 0 {
		return recommendation{}, false
	}
	container, _ := containers[0].(map[string]any)
	var bounds [3]resource.Quantity
	for index, field := range []string{"lowerBound", "target", "upperBound"} {
		text, _, _ := unstructured.NestedString(container, field, "memory")
		quantity, err := resource.ParseQuantity(text)
		if err != nil {
			t.Fatalf("the VerticalPodAutoscaler %s recommends %s memory '%s': %v", name, field, text, err)
		}
		bounds[index] = quantity
	}
	return recommendation{bounds[0], bounds[1], bounds[2]}, true
}

// onlyPod is the one Pod of a Deployment's instance that has not been
// deleted, and whether there is one.
func (c *cluster) onlyPod(t *testing.T, instance string) (*corev1.Pod, bool) {
	t.Helper()
	pods, err := c.client.CoreV1().Pods(c.namespace).List(context.Background(),
		metav1.ListOptions{LabelSelector: "app.kubernetes.io/instance=" + instance})
	if err != nil {
		t.Fatalf("the Pods of %s: %v", instance, err)
	}
	for index := range pods.Items {
		if pods.Items[index].DeletionTimestamp == nil && len(pods.Items[index].Status.ContainerStatuses) > 0 {
			return &pods.Items[index], true
		}
	}
	return nil, false
}

// recommendedAlongTheRamp: in mode Off, the recommendation's target follows
// memramp's charge, step by step, with the recommender's margin, and
// nothing changes the Pod.
func recommendedAlongTheRamp(t *testing.T, c *cluster, page walkthrough) {
	c.follow(t, page.first)
	steps := charges(t)
	lastSeen := map[int]recommendation{}
	var pod *corev1.Pod
	firstEnd := "none"
	ranItsRamp := lab.Eventually(2*podBound, func() bool {
		time.Sleep(2 * time.Second)
		var found bool
		if pod, found = c.onlyPod(t, vpaOffInstance); !found {
			return false
		}
		status := pod.Status.ContainerStatuses[0]
		seen, recommended := c.recommendationOf(t, vpaOffInstance)
		// Step 10's is read once memramp has ended, a minute after its
		// fill: the recommender may take more than 40 s to see a fill.
		if end := endedRun(status); end != nil {
			firstEnd = endOf(end)
			if recommended {
				lastSeen[len(steps)] = seen
			}
			return true
		}
		if !running(pod) || !recommended {
			return false
		}
		if step := lab.CountLines(c.logs(t, pod.Name, false)); step > 0 && step < len(steps) {
			lastSeen[step] = seen
		}
		return false
	})
	if !ranItsRamp {
		t.Fatalf("the Pod of %s did not end its first run within %v", vpaOffInstance, 2*podBound)
	}
	spread := spreadBytes(t)
	for step := 1; step <= len(steps); step++ {
		seen, ok := lastSeen[step]
		charge := steps[step-1]
		want := vpaTarget(charge)
		lab.Report("cluster: %s: step %d, charge %s MiB: %s; the charge's bucket with the margin: %d",
			vpaOffInstance, step, mib(charge), describeRecommendation(seen, ok), want)
		// A look late in a step may find the recommender not yet past a
		// sample taken during the step's fill, on a loaded machine: its
		// target lies between the step before's and the step's own. After
		// the ramp, only step 10's will do.
		followed := ok && targetOfBucket(seen.target.Value(), charge, spread)
		if step < len(steps) {
			before := int64(0)
			if step > 1 {
				before = steps[step-2]
			}
			followed = ok && seen.target.Value() >= vpaTarget(before-spread)-1<<20 &&
				seen.target.Value() <= vpaTarget(charge+spread)+1<<20
		}
		if !followed {
			t.Errorf("during step %d the target was %s, not %d, the bucket of its charge %s MiB with the margin, "+
				"or one between it and the step before's", step, describeRecommendation(seen, ok), want, mib(charge))
		}
		if ok && (seen.lower.Cmp(seen.target) > 0 || seen.target.Cmp(seen.upper) > 0) {
			t.Errorf("during step %d the recommendation's bounds do not hold its target: %s", step, seen)
		}
	}
	request := pod.Spec.Containers[0].Resources.Requests[corev1.ResourceMemory]
	lab.Report("cluster: %s: its Pod %s ran its ramp and ended %s, its request %s", vpaOffInstance, pod.Name, firstEnd,
		request.String())
	if firstEnd != "Completed 0" || request.String() != "128Mi" {
		t.Errorf("in mode Off, the Pod's first run ended %s, and its request is %s", firstEnd, request.String())
	}
}

// vpaTarget is the recommender's target for a container whose memory peaked
// at the bytes given: the end of the histogram's bucket that holds them,
// with the margin.
func vpaTarget(peak int64) int64 {
	bucket := math.Floor(math.Log(1+float64(peak)*(vpaGrowth-1)/vpaFirstBucket) / math.Log(vpaGrowth))
	end := vpaFirstBucket * (math.Pow(vpaGrowth, bucket+1) - 1) / (vpaGrowth - 1)
	return max(int64(end*(1+vpaMargin)), vpaLeast)
}

// targetOfBucket is whether a target is the recommender's for a peak, or
// for one within the charges' spread of it.
func targetOfBucket(target, peak, spread int64) bool {
	return slices.ContainsFunc([]int64{peak - spread, peak, peak + spread}, func(near int64) bool {
		return abs(target-vpaTarget(near)) < 1<<20
	})
}

// vpaAfterKill is the recommender's target after an OOM kill of a
// container that requested the bytes given, as its only peak.
func vpaAfterKill(request int64) int64 {
	return vpaTarget(max(request+vpaKillRaise, int64(float64(request)*vpaKillRatio)))
}

func describeRecommendation(seen recommendation, ok bool) string {
	if !ok {
		return "no recommendation"
	}
	return seen.String()
}

// endedRun is a container's run that has ended, whether the container has
// started again since or not, nil while its first runs.
func endedRun(status corev1.ContainerStatus) *corev1.ContainerStateTerminated {
	if status.State.Terminated != nil {
		return status.State.Terminated
	}
	return status.LastTerminationState.Terminated
}

// A run of the in-place Deployment's memramp, as the API reported its end.
type vpaRun struct {
	at  time.Duration
	pod string
	// The limit it started under, and the last it was seen running under.
	limit, last resource.Quantity
	end         string
	lines       int
	// The step during which the lab's charges end a run under its limit, 0
	// for none.
	ending int
	// Whether the kernel's OOM killer ended it, as containerd or, where
	// containerd gives reason Error, the kernel's log says.
	killed bool
}

// resizedAfterEachKill: under InPlaceOrRecreate, each OOM kill raises the
// recommendation by the recommender's rule for a kill, up to the recipe's
// maximum, the updater resizes the Pod to it, and memramp's next run
// goes further, ending during the step that the lab's charges give for its
// limit, until a run under the autoscaler's maximum completes the ramp. A
// limit may fall too, or rise less: the updater may resize the Pod to a
// recommendation made from what a run held before the recommender counted
// its kill.
func resizedAfterEachKill(t *testing.T, c *cluster, page walkthrough) {
	started := time.Now()
	c.apply(t, shortPauseImage(t), "vertical-autoscaler", vpaInPlaceInstance)
	steps := charges(t)
	var runs []vpaRun
	seen := map[string]bool{}
	// The limits each container was seen running under, by its ID.
	runningUnder := map[string][]resource.Quantity{}
	var admitted resource.Quantity
	// The recommender's target each time the test saw it change.
	var targets []int64
	lab.Eventually(3*podBound, func() bool {
		time.Sleep(time.Second)
		if seen, ok := c.recommendationOf(t, vpaInPlaceInstance); ok &&
			(len(targets) == 0 || targets[len(targets)-1] != seen.target.Value()) {
			targets = append(targets, seen.target.Value())
		}
		pod, found := c.onlyPod(t, vpaInPlaceInstance)
		if !found {
			return false
		}
		if len(runs) == 0 && admitted.IsZero() {
			resources := pod.Spec.Containers[0].Resources
			admitted = *resources.Limits.Memory()
			lab.Report("cluster: %s: its Pod %s admitted with a request of %s and a limit of %s", vpaInPlaceInstance,
				pod.Name, resources.Requests.Memory().String(), admitted.String())
		}
		status := pod.Status.ContainerStatuses[0]
		if status.State.Running != nil {
			limits := runningUnder[status.ContainerID]
			if limit := actualLimit(pod); len(limits) == 0 || limit.Cmp(limits[len(limits)-1]) != 0 {
				runningUnder[status.ContainerID] = append(limits, limit)
			}
		}
		end := endedRun(status)
		if end == nil || seen[end.ContainerID] {
			return false
		}
		seen[end.ContainerID] = true
		// The updater may resize the Pod while the run goes on, or between
		// its kill and this look: the run is held to the limit it started
		// under, or to the last one it was seen under.
		limits := runningUnder[end.ContainerID]
		if len(limits) == 0 {
			limits = []resource.Quantity{limitAtItsEnd(pod)}
		}
		run := vpaRun{at: time.Since(started).Round(time.Second), pod: pod.Name, limit: limits[0],
			last: limits[len(limits)-1], end: endOf(end), lines: c.linesOfRun(t, pod.Name, end.ContainerID)}
		run.killed = run.end == "OOMKilled 137" || run.end == "Error 137" && oomKillLogged(t, pod.Name, end.ContainerID)
		run.ending = stepPassing(steps, 1, run.limit.Value())
		if run.last.Cmp(run.limit) != 0 {
			lab.Report("cluster: %s: run %d was resized to %s while it ran (the lab's charges: %s)", vpaInPlaceInstance,
				len(runs)+1, run.last.String(), describeEnding(stepPassing(steps, 1, run.last.Value())))
		}
		lab.Report("cluster: %s: run %d of %s ended %s after %d lines, %v after the apply, under %s (the lab's "+
			"charges: %s); the recommender's target after a kill under the last: %d", vpaInPlaceInstance, len(runs)+1,
			run.pod, run.end, run.lines, run.at, run.limit.String(), describeEnding(run.ending),
			vpaAfterKill(run.last.Value()))
		runs = append(runs, run)
		return end.ExitCode == 0 || len(runs) >= vpaRunBound
	})
	c.follow(t, page.commands(t, "kubectl get events "))
	if len(runs) == 0 {
		t.Fatalf("no run of %s ended within %v", vpaInPlaceInstance, 3*podBound)
	}
	last := runs[len(runs)-1]
	if last.end != "Completed 0" || last.lines != len(steps) {
		t.Errorf("the ramp did not fit in %d runs: the last ended %s after %d lines", len(runs), last.end, last.lines)
	}
	lab.Report("cluster: %s: the recommender's targets, in turn: %v", vpaInPlaceInstance, targets)
	for _, problem := range unexplainedRaises(runs, admitted, targets) {
		t.Error(problem)
	}
	spread := spreadBytes(t)
	for index, run := range runs {
		if index > 0 && run.pod != runs[index-1].pod {
			lab.Report("cluster: %s: run %d's Pod %s was recreated as %s", vpaInPlaceInstance, index, runs[index-1].pod,
				run.pod)
		}
		// A limit within the charges' spread of a step's charge may end
		// the run during that step or let it by.
		nearEdge := slices.ContainsFunc(steps, func(charge int64) bool { return abs(charge-run.limit.Value()) <= spread })
		endedAsCharged := slices.ContainsFunc([]resource.Quantity{run.limit, run.last}, func(limit resource.Quantity) bool {
			ending := stepPassing(steps, 1, limit.Value())
			return run.killed && run.lines == ending || ending == 0 && run.end == "Completed 0"
		})
		if !endedAsCharged && !(nearEdge && (run.killed || run.end == "Completed 0")) {
			t.Errorf("run %d under %s ended %s after %d lines, where the lab's charges say it %s", index+1,
				run.limit.String(), run.end, run.lines, describeEnding(run.ending))
		}
	}
	if limits := len(slices.CompactFunc(slices.Clone(runs), func(a, b vpaRun) bool { return a.limit.Cmp(b.limit) == 0 })); limits < 2 {
		t.Errorf("all %d runs ran under %s: the autoscaler resized nothing", len(runs), runs[0].limit.String())
	}
}

// unexplainedRaises are the limits above the admitted one, short of the
// recipe's maximum, that the runs started or ran under and that are
// neither a target the recommender gave nor its target after a kill under
// a limit the Pod had by then: the recommender counts a kill under the
// Pod's request when it reads the kill, which the updater may have raised
// since, and a target that came and went between two looks is missed.
func unexplainedRaises(runs []vpaRun, admitted resource.Quantity, targets []int64) []string {
	maximum := resource.MustParse(vpaMaximum)
	var problems []string
	for index, run := range runs {
		for _, limit := range slices.CompactFunc([]resource.Quantity{run.limit, run.last}, resource.Quantity.Equal) {
			if limit.Cmp(admitted) <= 0 || limit.Cmp(maximum) == 0 {
				continue
			}
			given := slices.ContainsFunc(targets, func(target int64) bool { return abs(target-limit.Value()) < 1<<20 })
			afterKill := slices.ContainsFunc(runs[:index+1], func(earlier vpaRun) bool {
				return slices.ContainsFunc([]resource.Quantity{admitted, earlier.limit, earlier.last},
					func(before resource.Quantity) bool { return abs(vpaAfterKill(before.Value())-limit.Value()) < 1<<20 })
			})
			if !given && !afterKill {
				problems = append(problems, fmt.Sprintf("run %d's limit %s is neither a target the recommender gave, "+
					"of %v, nor its target after a kill under a limit the Pod had", index+1, limit.String(), targets))
			}
		}
	}
	return problems
}

func describeEnding(step int) string {
	if step == 0 {
		return "completes"
	}
	return fmt.Sprintf("ends during step %d", step)
}

// limitAtItsEnd is the memory limit that the kubelet reports for the Pod's
// container, or the Pod's own where it reports none for a container that
// has ended.
func limitAtItsEnd(pod *corev1.Pod) resource.Quantity {
	if limit := actualLimit(pod); !limit.IsZero() {
		return limit
	}
	return pod.Spec.Containers[0].Resources.Limits[corev1.ResourceMemory]
}

// linesOfRun is how many lines a container's run that has ended printed:
// the Pod's current log while that run is its container's state, its
// previous one once the container has started again. The log is read
// again where the container started again while it was being read.
func (c *cluster) linesOfRun(t *testing.T, pod, containerID string) int {
	for {
		previous, ok := c.whereRunIs(t, pod, containerID)
		if !ok {
			t.Fatalf("the run %s of %s is neither its container's state nor its last", containerID, pod)
		}
		output, err := c.client.CoreV1().Pods(c.namespace).GetLogs(pod, &corev1.PodLogOptions{Previous: previous}).
			DoRaw(context.Background())
		if err != nil {
			t.Fatalf("the log of %s's ended run: %v", pod, err)
		}
		if still, _ := c.whereRunIs(t, pod, containerID); still == previous {
			return lab.CountLines(string(output))
		}
	}
}

// whereRunIs is whether a container's run is its last state (true) or its
// state (false), and whether it is either.
func (c *cluster) whereRunIs(t *testing.T, pod, containerID string) (bool, bool) {
	status := c.pod(t, pod).Status.ContainerStatuses[0]
	if last := status.LastTerminationState.Terminated; last != nil && last.ContainerID == containerID {
		return true, true
	}
	return false, status.State.Terminated != nil && status.State.Terminated.ContainerID == containerID
}

func abs(value int64) int64 {
	return max(value, -value)
}
