package e2e

import (
	"context"
	"fmt"
	"math"
	"os"
	"os/exec"
	"path/filepath"
	"slices"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/apis/meta/v1/unstructured"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/apimachinery/pkg/types"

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
	vpaMargin      = 0.15
	vpaLeast       = 250 << 20
	// After an OOM kill, it counts as a peak the container's request, or
	// its peak if higher, plus 100Mi or times 1.2, whichever is more.
	vpaKillRaise = 100 << 20
	vpaKillRatio = 1.2
	// The in-place recipe's maximum, to which the recommender caps its
	// target.
	vpaMaximum = "1100Mi"
	// The most runs the in-place ramp may take before it fits: the
	// recommendation grows by 100Mi at least after each kill.
	vpaRunBound = 12
)

// vpaGrowth is the ratio of each bucket's width to the one before's. It is
// a variable, not a constant: the recommender takes 1 from it in float64,
// and a constant's exact arithmetic would put the ends of the small
// buckets a byte or two off its own.
var vpaGrowth = 1.05

var verticalPodAutoscalers = schema.GroupVersionResource{Group: "autoscaling.k8s.io", Version: "v1",
	Resource: "verticalpodautoscalers"}

// The two Deployments under the vertical autoscaler, as their lesson
// walks a user through them, side by side: one in mode Off on the release
// image, whose recommendation follows the ramp's steps, and one under a
// limit that ends its ramp, in mode InPlaceOrRecreate on the short-pause
// image, resized after each OOM kill until its ramp fits.
func TestVerticalAutoscaler(t *testing.T) {
	// Mode Off and mode InPlaceOrRecreate.
	lab.Cases(t, 2)
	page := readLesson(t, "vertical-autoscaler")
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
		if ok {
			lab.Fact("vpa-step", map[string]any{"step": step, "chargeMiB": mib(charge), "lower": seen.lower.String(),
				"target": seen.target.String(), "upper": seen.upper.String(), "bucket": want})
		}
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
// in whole bytes, plus the margin of that, in whole bytes.
func vpaTarget(peak int64) int64 {
	end := int64(vpaBucketStart(vpaBucket(peak) + 1))
	return max(end+int64(float64(end)*vpaMargin), vpaLeast)
}

// vpaBucket is the index of the recommender's histogram bucket that holds
// the bytes given.
func vpaBucket(bytes int64) int {
	if bytes < vpaFirstBucket {
		return 0
	}
	return int(math.Log(float64(bytes)*(vpaGrowth-1)/vpaFirstBucket+1) / math.Log(vpaGrowth))
}

// vpaBucketStart is where the recommender's histogram bucket of the index
// given begins, and the one before it ends.
func vpaBucketStart(bucket int) float64 {
	return vpaFirstBucket * (math.Pow(vpaGrowth, float64(bucket)) - 1) / (vpaGrowth - 1)
}

// targetOfBucket is whether a target is the recommender's for a peak, or
// for one within the charges' spread of it.
func targetOfBucket(target, peak, spread int64) bool {
	return slices.ContainsFunc([]int64{peak - spread, peak, peak + spread}, func(near int64) bool {
		return abs(target-vpaTarget(near)) < 1<<20
	})
}

// vpaAfterKill is the recommender's target after an OOM kill of a
// container that requested the bytes given, as its only peak: the request
// plus the least raise, or the request times the ratio in whole bytes,
// whichever is more.
func vpaAfterKill(request int64) int64 {
	return vpaTarget(max(request+vpaKillRaise, int64(float64(request)*vpaKillRatio)))
}

// vpaCapped is a target of the recommender for the in-place recipe: no
// more than its maximum.
func vpaCapped(target int64) int64 {
	maximum := resource.MustParse(vpaMaximum)
	return min(target, maximum.Value())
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
	// When the test saw it end, after the apply.
	at  time.Duration
	pod string
	uid types.UID
	// What the test saw of its container while it ran, each look that saw
	// a change; and the limit at its end, for a run that no look saw run.
	looks    []vpaLook
	atItsEnd resource.Quantity
	end      string
	lines    int
	// Whether the kernel's OOM killer ended it, as containerd or, where
	// containerd gives reason Error, the kernel's log says.
	killed bool
}

// vpaLook is what a look at a running container saw, after the apply: the
// limit that the kubelet reported it running under, and its cgroup's
// memory.max, "" where the look did not read it.
type vpaLook struct {
	at        time.Duration
	limit     resource.Quantity
	memoryMax string
}

func (l vpaLook) String() string {
	return fmt.Sprintf("%s from %v (memory.max %s)", l.limit.String(), l.at.Round(time.Second), l.memoryMax)
}

// applied is whether the look read memory.max as the limit, in the kernel's
// whole pages.
func (l vpaLook) applied(page int64) bool {
	return l.memoryMax == strconv.FormatInt(l.limit.Value()/page*page, 10)
}

// seen are the limits the run was seen under, in turn: its looks, or its
// limit at its end.
func (r vpaRun) seen() []vpaLook {
	if len(r.looks) == 0 {
		return []vpaLook{{at: r.at, limit: r.atItsEnd}}
	}
	return r.looks
}

// started is the limit the run started under, last the last it was seen
// under.
func (r vpaRun) started() resource.Quantity {
	return r.seen()[0].limit
}

func (r vpaRun) last() resource.Quantity {
	seen := r.seen()
	return seen[len(seen)-1].limit
}

// lastHeld is the limit in bytes that the kernel last held the run to: its
// cgroup's memory.max at the last look, which may be a resize ahead of the
// kubelet's report, or the last limit seen where no look read it.
func (r vpaRun) lastHeld() int64 {
	last := r.seen()[len(r.seen())-1]
	if held, err := strconv.ParseInt(last.memoryMax, 10, 64); err == nil {
		return held
	}
	return last.limit.Value()
}

// vpaSeenTarget is a target of the recommender, and when, after the apply,
// the test first saw it.
type vpaSeenTarget struct {
	at    time.Duration
	bytes int64
}

func (s vpaSeenTarget) String() string {
	return fmt.Sprintf("%d at %v", s.bytes, s.at.Round(time.Second))
}

// resizedAfterEachKill: under InPlaceOrRecreate, each OOM kill raises the
// recommendation by the recommender's rule for a kill, up to the recipe's
// maximum, the updater resizes the Pod to it in place, its container's
// cgroup takes the new limit, and memramp's next run goes further, ending
// during the step that the lab's charges give for the limit it last ran
// under, until a run under the autoscaler's maximum completes the ramp;
// the Pod is never recreated. A limit may fall too, or rise less: the
// updater may resize the Pod to a recommendation made from what a run held
// before the recommender counted its kill.
func resizedAfterEachKill(t *testing.T, c *cluster, page walkthrough) {
	started := time.Now()
	c.apply(t, shortPauseImage(t), "vertical-autoscaler", vpaInPlaceInstance)
	steps := charges(t)
	endingUnder := func(limit int64) ending { return endingHere(t, 1, limit) }
	pageBytes := int64(os.Getpagesize())
	var runs []vpaRun
	counted := map[string]bool{}
	// What the looks saw of each container while it ran, by its ID.
	looksAt := map[string][]vpaLook{}
	var admitted resource.Quantity
	// The recommender's target each time the test saw it change.
	var targets []vpaSeenTarget
	lastSeen := "no Pod"
	finished := lab.Eventually(3*podBound, func() bool {
		time.Sleep(time.Second)
		at := time.Since(started)
		if seen, ok := c.recommendationOf(t, vpaInPlaceInstance); ok &&
			(len(targets) == 0 || targets[len(targets)-1].bytes != seen.target.Value()) {
			targets = append(targets, vpaSeenTarget{at, seen.target.Value()})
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
		limit := actualLimit(pod)
		lastSeen = fmt.Sprintf("the Pod %s, its container %s under %s, after %d runs ended; the targets %s", pod.Name,
			stateOf(status), limit.String(), len(runs), describeTargets(targets))
		if status.State.Running != nil {
			looksAt[status.ContainerID] = lookedAt(pod, vpaLook{at: at, limit: limit}, looksAt[status.ContainerID])
		}
		end := endedRun(status)
		if end == nil || counted[end.ContainerID] {
			return false
		}
		counted[end.ContainerID] = true
		// The updater may resize the Pod while the run goes on, or between
		// its kill and this look: its looks hold the limits it ran under.
		run := vpaRun{at: at, pod: pod.Name, uid: pod.UID, looks: looksAt[end.ContainerID],
			atItsEnd: limitAtItsEnd(pod), end: endOf(end), lines: c.linesOfRun(t, pod.Name, end.ContainerID)}
		run.killed = killedForMemory(t, pod.Name, "", end)
		reportRun(len(runs)+1, run, endingUnder(run.lastHeld()))
		runs = append(runs, run)
		return end.ExitCode == 0 || len(runs) >= vpaRunBound
	})
	c.follow(t, page.commands(t, "kubectl get events "))
	if !finished {
		t.Fatalf("no run of %s completed within %v: last seen %s", vpaInPlaceInstance, 3*podBound, lastSeen)
	}
	last := runs[len(runs)-1]
	if last.end != "Completed 0" || last.lines != len(steps) {
		t.Errorf("the ramp did not fit in %d runs: the last ended %s after %d lines", len(runs), last.end, last.lines)
	}
	lab.Report("cluster: %s: the recommender's targets, in turn: %s", vpaInPlaceInstance, describeTargets(targets))
	for _, problem := range slices.Concat(notInPlace(runs, pageBytes), unchargedEnds(runs, endingUnder),
		unexplainedRaises(runs, admitted, targets)) {
		t.Error(problem)
	}
	if limits := len(slices.CompactFunc(slices.Clone(runs), func(a, b vpaRun) bool { return a.started().Equal(b.started()) })); limits < 2 {
		first := runs[0].started()
		t.Errorf("all %d runs ran under %s: the autoscaler resized nothing", len(runs), first.String())
	}
}

// lookedAt is a running container's looks, with the one given where it
// sees a change of the limit the kubelet reports or of its cgroup's
// memory.max, which each look reads: the cgroup may take a resize before
// the kubelet reports it. A look that finds no memramp of the container
// running came after its end, which the kubelet had yet to report, and says
// nothing of the limits it ran under: a resize reported a second before a
// kill was never the run's.
func lookedAt(pod *corev1.Pod, look vpaLook, looks []vpaLook) []vpaLook {
	look.memoryMax = runningMemoryMax(pod)
	if look.memoryMax == "" {
		return looks
	}
	if len(looks) > 0 {
		before := looks[len(looks)-1]
		if before.limit.Cmp(look.limit) == 0 && before.memoryMax == look.memoryMax {
			return looks
		}
	}
	return append(looks, look)
}

// runningMemoryMax is the memory.max of the cgroup of a Pod's running
// container, "" where no memramp of it runs now (it has just ended) or the
// one found is another container's, one that the kubelet started after it.
// It never waits, so that the looks go on once a second.
func runningMemoryMax(pod *corev1.Pod) string {
	process, running := memrampOf(pod)
	if !running {
		return ""
	}
	_, id, _ := strings.Cut(pod.Status.ContainerStatuses[0].ContainerID, "://")
	cgroups, err := os.ReadFile(fmt.Sprintf("/proc/%d/cgroup", process.PID))
	if err != nil || !strings.Contains(string(cgroups), id) {
		return ""
	}
	_, path, _ := strings.Cut(strings.TrimSpace(string(cgroups)), "0::")
	return firstLine(filepath.Join("/sys/fs/cgroup", path, "memory.max"))
}

// reportRun reports a run of the in-place Deployment as it ended.
func reportRun(number int, run vpaRun, underTheLast ending) {
	var looks []string
	for _, look := range run.seen() {
		looks = append(looks, look.String())
	}
	last := run.last()
	lab.Report("cluster: %s: run %d of %s (UID %s) ended %s after %d lines, %v after the apply, under %s (the lab's "+
		"charges for the last: %s); the recommender's target after a kill under the last: %d", vpaInPlaceInstance,
		number, run.pod, run.uid, run.end, run.lines, run.at.Round(time.Second), strings.Join(looks, ", "),
		underTheLast.words, vpaAfterKill(last.Value()))
	var limits []string
	for _, look := range run.seen() {
		if len(limits) == 0 || limits[len(limits)-1] != look.limit.String() {
			limits = append(limits, look.limit.String())
		}
	}
	lab.Fact("vpa-run", map[string]any{"run": number, "ended": run.end, "lines": run.lines,
		"after": run.at.Round(time.Second).String(), "limits": limits, "lastHeld": run.lastHeld(),
		"charges": underTheLast.words})
}

// notInPlace are the ways the runs show the autoscaler not resizing one Pod
// in place: a run in another Pod than the first run's, or a limit the
// kubelet reported a container running under that its cgroup's memory.max
// did not become while it did, in the kernel's whole pages. The kubelet's
// report may lag the cgroup by a resize: memory.max read as a limit that
// the kubelet reported later is that resize applied early, not this one
// left out.
func notInPlace(runs []vpaRun, page int64) []string {
	var problems []string
	var looks []vpaLook
	for _, run := range runs {
		looks = append(looks, run.looks...)
	}
	for index, run := range runs {
		if run.pod != runs[0].pod || run.uid != runs[0].uid {
			problems = append(problems, fmt.Sprintf("run %d ran in the Pod %s (UID %s), not run 1's %s (UID %s): the "+
				"autoscaler recreated the Pod", index+1, run.pod, run.uid, runs[0].pod, runs[0].uid))
		}
		for _, underIt := range byLimit(run.looks) {
			looks = looks[len(underIt):]
			took := func(look vpaLook) bool { return look.applied(page) || overtaken(look, looks, page) }
			if !slices.ContainsFunc(underIt, took) {
				var read []string
				for _, look := range underIt {
					read = append(read, look.memoryMax)
				}
				problems = append(problems, fmt.Sprintf("run %d ran under %s from %v after the apply, as the kubelet "+
					"reported, but its container's memory.max read %q while it did", index+1, underIt[0].limit.String(),
					underIt[0].at.Round(time.Second), read))
			}
		}
	}
	return problems
}

// overtaken is whether a look read memory.max as the limit of one of the
// later looks.
func overtaken(look vpaLook, later []vpaLook, page int64) bool {
	return slices.ContainsFunc(later, func(next vpaLook) bool {
		next.memoryMax = look.memoryMax
		return next.applied(page)
	})
}

// byLimit are the looks in turn, in one group for each limit until the
// next.
func byLimit(looks []vpaLook) [][]vpaLook {
	var groups [][]vpaLook
	for index, look := range looks {
		if index == 0 || look.limit.Cmp(looks[index-1].limit) != 0 {
			groups = append(groups, nil)
		}
		groups[len(groups)-1] = append(groups[len(groups)-1], look)
	}
	return groups
}

// unchargedEnds are the runs that did not end as the lab's charges end a
// run under the last limit the kernel held them to, given by endingUnder:
// killed during a step they allow, or completed where they allow the whole
// ramp. A resize in place holds the rest of the run.
func unchargedEnds(runs []vpaRun, endingUnder func(limit int64) ending) []string {
	var problems []string
	for index, run := range runs {
		started, last := run.started(), run.last()
		ending := endingUnder(run.lastHeld())
		if !(run.killed && ending.allowsKill(run.lines) || run.end == "Completed 0" && ending.allowsCompletion()) {
			problems = append(problems, fmt.Sprintf("run %d under %s, last under %s (memory.max %d), ended %s after "+
				"%d lines, where the lab's charges say a run under the last %s", index+1, started.String(),
				last.String(), run.lastHeld(), run.end, run.lines, ending.words))
		}
	}
	return problems
}

// unexplainedRaises are the limits the runs were seen under, other than the
// admitted one, that are neither a target the recommender had given when
// the test first saw the limit, nor, capped to the recipe's maximum, its
// target after a kill of an earlier run under a limit the Pod had by then:
// the recommender counts a kill under the Pod's request when it reads the
// kill, which the updater may have raised since, and a target that came and
// went between two looks is missed. The recommender gives no less than its
// least, so a limit below the admitted one is that least, given, or
// unexplained.
func unexplainedRaises(runs []vpaRun, admitted resource.Quantity, targets []vpaSeenTarget) []string {
	var problems []string
	previous := admitted
	for index, run := range runs {
		for _, look := range run.seen() {
			if look.limit.Cmp(previous) == 0 {
				continue
			}
			previous = look.limit
			if look.limit.Cmp(admitted) == 0 {
				continue
			}
			given := slices.ContainsFunc(targets, func(seen vpaSeenTarget) bool {
				return seen.at <= look.at && seen.bytes == look.limit.Value()
			})
			if given || slices.Contains(targetsAfterKills(runs, index, look, admitted), look.limit.Value()) {
				continue
			}
			below := ""
			if look.limit.Cmp(admitted) < 0 {
				below = ", below the admitted " + admitted.String()
			}
			problems = append(problems, fmt.Sprintf("run %d's limit %s, first seen %v after the apply%s, is neither a "+
				"target the recommender had given by then, of %s, nor its target after a kill of an earlier run under "+
				"a limit the Pod had by then", index+1, look.limit.String(), look.at.Round(time.Second), below,
				describeTargets(targets)))
		}
	}
	return problems
}

// targetsAfterKills are the recommender's targets, capped to the recipe's
// maximum, after the first kill of a run before the one given, under each
// limit the Pod had from that run on, before the look given; none where no
// run before it was killed.
func targetsAfterKills(runs []vpaRun, index int, upTo vpaLook, admitted resource.Quantity) []int64 {
	killed := slices.IndexFunc(runs[:index], func(run vpaRun) bool { return run.killed })
	if killed < 0 {
		return nil
	}
	had := []resource.Quantity{admitted}
	for _, run := range runs[killed : index+1] {
		for _, look := range run.seen() {
			if look.at < upTo.at {
				had = append(had, look.limit)
			}
		}
	}
	var after []int64
	for _, limit := range had {
		after = append(after, vpaCapped(vpaAfterKill(limit.Value())))
	}
	return after
}

func describeTargets(targets []vpaSeenTarget) string {
	if len(targets) == 0 {
		return "none"
	}
	var described []string
	for _, target := range targets {
		described = append(described, target.String())
	}
	return strings.Join(described, ", ")
}

// stateOf is a container's state as "running", "waiting CrashLoopBackOff"
// or "terminated OOMKilled 137".
func stateOf(status corev1.ContainerStatus) string {
	switch {
	case status.State.Running != nil:
		return "running"
	case status.State.Waiting != nil:
		return "waiting " + status.State.Waiting.Reason
	default:
		return "terminated " + endOf(status.State.Terminated)
	}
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

// linesOfRun is how many lines a container's run that has ended printed,
// as containerd keeps its log by the container's ID. The Pod's log through
// the API is no such record: the kubelet gives the log of the Pod's newest
// container, which may be the next run's, just made and empty, before the
// Pod's status shows it.
func (c *cluster) linesOfRun(t *testing.T, pod, containerID string) int {
	id := bareContainerID(containerID)
	output, err := exec.Command(crictl, "logs", id).Output()
	if err != nil {
		t.Fatalf("the log of %s's ended run %s: %v", pod, id, err)
	}
	return lab.CountLines(string(output))
}

func abs(value int64) int64 {
	return max(value, -value)
}
