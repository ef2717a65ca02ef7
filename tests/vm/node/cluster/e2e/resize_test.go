package e2e

import (
	"encoding/json"
	"fmt"
	"os/exec"
	"path/filepath"
	"slices"
	"strconv"
	"strings"
	"sync"
	"testing"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"

	"memramp.lab/guest/lab"
)

// The limits resized in place, as their lesson walks a user through
// them, on the release image: each of the three Pods is patched as the lesson
// prints it once it holds step 3, and the API, the kernel and its log show
// what the kubelet did with the new limit and where the run ended, at the
// step the lab's charges give.
func TestResize(t *testing.T) {
	// A limit raised, one lowered, and one resized by a restart.
	lab.Cases(t, 3)
	page := readLesson(t, "resize")
	c := newCluster(t)
	push(t, releaseImage(t))
	c.follow(t, page.first)
	resizes := map[string]func(*testing.T, *cluster, walkthrough){
		"memramp-resize-raise": raisedInPlace, "memramp-resize-lower": refusedBelowUsage,
		"memramp-resize-restart": restartedUnderIt,
	}
	var all sync.WaitGroup
	for pod, judge := range resizes {
		all.Go(func() {
			t.Run(pod, func(t *testing.T) { judge(t, c, page) })
		})
	}
	all.Wait()
	c.follow(t, page.commands(t, "kubectl delete -k deploy/kubernetes/resize"))
}

// raisedInPlace: the limit raised during step 3 becomes the container's and
// its Pod's memory.max at once, memramp runs on in the same container, and
// the new limit ends it at its step.
func raisedInPlace(t *testing.T, c *cluster, walkthrough walkthrough) {
	const pod = "memramp-resize-raise"
	process, before := c.patchedInStep3(t, walkthrough, pod)
	limit := patchedLimit(t, walkthrough, pod)
	resized := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "resized", func(pod *corev1.Pod) bool {
		if !running(pod) {
			return false
		}
		actual := actualLimit(pod)
		return actual.Cmp(limit) == 0
	})
	c.follow(t, walkthrough.commands(t, "kubectl get pod "+pod+" "))
	container, podCgroup := memoryMax(t, process)
	status := resized.Status.ContainerStatuses[0]
	lab.Report("cluster: %s: raised to %s: memory.max %s, the Pod's %s; restarts %d", pod, limit.String(), container,
		podCgroup, status.RestartCount)
	if want := strconv.FormatInt(limit.Value(), 10); container != want || podCgroup != want {
		t.Errorf("the container's memory.max is %s and its Pod's %s, not %s", container, podCgroup, want)
	}
	if status.RestartCount != 0 || status.ContainerID != before.ContainerID {
		t.Errorf("its container was restarted: %s, then %s", before.ContainerID, status.ContainerID)
	}
	endsUnder(t, c, pod, limit)
	c.follow(t, walkthrough.commands(t, "kubectl logs "+pod))
}

// refusedBelowUsage: the kubelet does not set a limit under what the
// container uses: the Pod's PodResizeInProgress condition gives its reason,
// memory.max stays, and the old limit ends the run.
func refusedBelowUsage(t *testing.T, c *cluster, walkthrough walkthrough) {
	const pod = "memramp-resize-lower"
	process, before := c.patchedInStep3(t, walkthrough, pod)
	limit := patchedLimit(t, walkthrough, pod)
	var condition corev1.PodCondition
	c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "with a failed resize", func(pod *corev1.Pod) bool {
		for _, met := range pod.Status.Conditions {
			if met.Type == corev1.PodResizeInProgress && met.Reason == corev1.PodReasonError {
				condition = met
				return true
			}
		}
		return false
	})
	c.follow(t, walkthrough.commands(t, "kubectl get pod "+pod+" "))
	container, podCgroup := memoryMax(t, process)
	held := firstLine(filepath.Join(lab.CgroupOf(t, process.PID), "memory.current"))
	if before.Resources == nil {
		t.Fatalf("the kubelet reported no resources of %s's container before the patch", pod)
	}
	old := before.Resources.Limits[corev1.ResourceMemory]
	lab.Report("cluster: %s: lowered to %s: %s %s: %s; memory.current %s, memory.max %s, the Pod's %s", pod,
		limit.String(), condition.Type, condition.Reason, condition.Message, held, container, podCgroup)
	if !strings.Contains(condition.Message, "cannot decrease memory limits") ||
		!strings.Contains(condition.Message, fmt.Sprintf("memory limit (%d) below current usage", limit.Value())) {
		t.Errorf("the kubelet's reason is not the container's usage: %s", condition.Message)
	}
	if want := strconv.FormatInt(old.Value(), 10); container != want || podCgroup != want {
		t.Errorf("the container's memory.max is %s and its Pod's %s, not the old %s", container, podCgroup, want)
	}
	endsUnder(t, c, pod, old)
}

// restartedUnderIt: under RestartContainer the kubelet ends the container
// (SIGTERM's 143) and starts it again under the lowered limit, which ends
// the new ramp at its step; the Pod's restart policy then starts it once
// more.
func restartedUnderIt(t *testing.T, c *cluster, walkthrough walkthrough) {
	const pod = "memramp-resize-restart"
	_, before := c.patchedInStep3(t, walkthrough, pod)
	limit := patchedLimit(t, walkthrough, pod)
	var ends []firstEnd
	restarted := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "restarted", func(pod *corev1.Pod) bool {
		ends = kubeletsEnds(ends, pod, before.ContainerID)
		status := pod.Status.ContainerStatuses
		return running(pod) && status[0].RestartCount == 1 && status[0].ContainerID != before.ContainerID
	})
	printed := c.loggedToItsEnd(t, pod)
	process := processOf(t, restarted)
	container, podCgroup := memoryMax(t, process)
	if last := restarted.Status.ContainerStatuses[0].LastTerminationState.Terminated; last != nil {
		ends = appendEnd(ends, firstEnd{"the kubelet's", *last})
	}
	if end, found := containerdEnd(before.ContainerID); found {
		ends = appendEnd(ends, firstEnd{"containerd's", end})
	}
	second := restarted.Status.ContainerStatuses[0].ContainerID
	killed := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "ended again", func(pod *corev1.Pod) bool {
		ends = kubeletsEnds(ends, pod, before.ContainerID)
		if len(pod.Status.ContainerStatuses) == 0 {
			return false
		}
		last := pod.Status.ContainerStatuses[0].LastTerminationState.Terminated
		return last != nil && last.ContainerID == second
	})
	old := limitOf(before)
	held, _ := podLimit(podCgroup, limit.Value(), old.Value())
	// The kubelet removes the first container as it starts the second, and
	// may give the second one's status before, or without, the first one's
	// end ("none").
	lab.Report("cluster: %s: lowered to %s: its first container ended %s; the second has memory.max %s, the Pod's %s, "+
		"%s", pod, limit.String(), endsOf(ends), container, podCgroup, held)
	for _, problem := range restartProblems(before.ContainerID, ends, container, podCgroup, limit.Value(), old.Value()) {
		t.Error(problem)
	}
	c.follow(t, walkthrough.commands(t, "kubectl describe pod "+pod))
	last := killed.Status.ContainerStatuses[0].LastTerminationState.Terminated
	end := endOf(last)
	lines := <-printed
	step := endingHere(t, 1, limit.Value()).step
	lab.Report("cluster: %s: its second container ended %s after %d lines; the lab's charges end %s during step %d", pod,
		end, lab.CountLines(lines), limit.String(), step)
	lab.Fact("resize", map[string]any{"pod": pod, "ended": end, "lines": lab.CountLines(lines), "firstEnded": endsOf(ends)})
	if !killedForMemory(t, pod, "", last) || lines != announcedUpTo(step) {
		t.Errorf("the second container ended '%s' after %q, not OOMKilled 137 in step %d", end, lines, step)
	}
}

// firstEnd is an end of the container that a RestartContainer resize
// restarted, and whose it is: the kubelet's or containerd's.
type firstEnd struct {
	from string
	end  corev1.ContainerStateTerminated
}

// kubeletsEnds adds to the ends found the first container's end where a
// status of the Pod gives it: as the container's state once it ended, or
// as the last state of the one after it.
func kubeletsEnds(ends []firstEnd, pod *corev1.Pod, first string) []firstEnd {
	if len(pod.Status.ContainerStatuses) == 0 {
		return ends
	}
	status := pod.Status.ContainerStatuses[0]
	for _, end := range []*corev1.ContainerStateTerminated{status.State.Terminated, status.LastTerminationState.Terminated} {
		if end != nil && end.ContainerID == first {
			ends = appendEnd(ends, firstEnd{"the kubelet's", *end})
		}
	}
	return ends
}

// appendEnd adds an end to those found unless it is one of them already,
// as each status of the Pod gives it again.
func appendEnd(ends []firstEnd, found firstEnd) []firstEnd {
	for _, end := range ends {
		if end.from == found.from && end.end.ContainerID == found.end.ContainerID &&
			end.end.Reason == found.end.Reason && end.end.ExitCode == found.end.ExitCode {
			return ends
		}
	}
	return append(ends, found)
}

// containerdEnd is a container's end as crictl inspect gives it, where
// containerd still has the container and it has ended.
func containerdEnd(id string) (corev1.ContainerStateTerminated, bool) {
	output, err := exec.Command(crictl, "inspect", "-o", "json",
		bareContainerID(id)).Output()
	var inspected struct {
		Status struct {
			State    string `json:"state"`
			Reason   string `json:"reason"`
			ExitCode int32  `json:"exitCode"`
		} `json:"status"`
	}
	if err != nil || json.Unmarshal(output, &inspected) != nil || inspected.Status.State != "CONTAINER_EXITED" {
		return corev1.ContainerStateTerminated{}, false
	}
	return corev1.ContainerStateTerminated{ContainerID: id, Reason: inspected.Status.Reason,
		ExitCode: inspected.Status.ExitCode}, true
}

// endsOf is the ends found as "Error 143 (the kubelet's)", "none" where
// neither the kubelet nor containerd gave one.
func endsOf(ends []firstEnd) string {
	if len(ends) == 0 {
		return "none"
	}
	var shown []string
	for _, end := range ends {
		shown = append(shown, fmt.Sprintf("%s (%s)", endOf(&end.end), end.from))
	}
	return strings.Join(shown, ", ")
}

// podLimit says which limit a Pod's cgroup's memory.max is after a
// RestartContainer resize, and whether it is either. The kubelet's resize of v1.37.2 kills the
// container first, then checks the Pod's usage against the lowered limit
// by the stats it last read (doPodResizeAction's
// validateMemoryResizeAction): read before the first container's memory
// was freed, the usage is above it, the resize fails, and the Pod's cgroup
// keeps the old limit while the second container starts under the new one.
// Its next syncs find that container at its new limit and do not resize
// again.
func podLimit(podCgroup string, limit, old int64) (string, bool) {
	switch podCgroup {
	case strconv.FormatInt(limit, 10):
		return "the new limit", true
	case strconv.FormatInt(old, 10):
		return "the old limit, as the kubelet's resize read the first container's usage", true
	}
	return "neither limit", false
}

// restartProblems: each end of the first container that the kubelet or
// containerd gave is that container's, SIGTERM's 143 from the kubelet's
// restart; the second container's memory.max is the new limit at once; and
// its Pod's is the new limit or, as podLimit says why, the old.
func restartProblems(first string, ends []firstEnd, container, podCgroup string, limit, old int64) []string {
	var problems []string
	for _, end := range ends {
		if end.end.ContainerID != first || end.end.ExitCode != 143 {
			problems = append(problems, fmt.Sprintf("the first container's end, %s, is %s of %s, not 143 of %s",
				end.from, endOf(&end.end), end.end.ContainerID, first))
		}
	}
	if want := strconv.FormatInt(limit, 10); container != want {
		problems = append(problems, fmt.Sprintf("the restarted container's memory.max is %s, not %s", container, want))
	}
	if _, either := podLimit(podCgroup, limit, old); !either {
		problems = append(problems, fmt.Sprintf("the Pod's memory.max is %s, neither the new limit %d nor the old %d",
			podCgroup, limit, old))
	}
	return problems
}

// patchedInStep3 waits until the Pod's memramp holds step 3's charge, and
// runs the walkthrough's patch of it; it gives the process and the
// container's status before the patch.
func (c *cluster) patchedInStep3(t *testing.T, walkthrough walkthrough, pod string) (lab.Memramp, corev1.ContainerStatus) {
	t.Helper()
	started := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "running", running)
	process := processOf(t, started)
	held := charges(t)[2] - spreadBytes(t)
	cgroup := lab.CgroupOf(t, process.PID)
	if !lab.Eventually(podBound, func() bool {
		current, err := strconv.ParseInt(firstLine(filepath.Join(cgroup, "memory.current")), 10, 64)
		return err == nil && current >= held && lab.CountLines(c.logs(t, pod, false)) == 3
	}) {
		t.Fatalf("%s did not hold step 3 within %v", pod, podBound)
	}
	before := c.pod(t, pod).Status.ContainerStatuses[0]
	c.follow(t, walkthrough.commands(t, "kubectl patch pod "+pod+" "))
	return process, before
}

// commands are the walkthrough's commands after its first block that are
// the one given or, where it ends in a space, begin with it; one at least.
func (w walkthrough) commands(t *testing.T, beginning string) []string {
	t.Helper()
	var found []string
	for _, command := range w.after {
		matches := command == beginning || strings.HasSuffix(beginning, " ") && strings.HasPrefix(command, beginning)
		if matches && !slices.Contains(found, command) {
			found = append(found, command)
		}
	}
	if len(found) == 0 {
		t.Fatalf("the walkthrough gives no command that begins '%s'", beginning)
	}
	return found
}

// patchedLimit is the memory limit that the walkthrough's patch of a Pod
// asks for, the same as its request.
func patchedLimit(t *testing.T, walkthrough walkthrough, pod string) resource.Quantity {
	command := walkthrough.commands(t, "kubectl patch pod "+pod+" ")[0]
	_, patch, _ := strings.Cut(command, "--patch '")
	var asked corev1.Pod
	if err := json.Unmarshal([]byte(strings.TrimSuffix(patch, "'")), &asked); err != nil || len(asked.Spec.Containers) != 1 {
		t.Fatalf("the walkthrough's patch of %s is not one container's: %v", pod, err)
	}
	resources := asked.Spec.Containers[0].Resources
	limit, request := resources.Limits[corev1.ResourceMemory], resources.Requests[corev1.ResourceMemory]
	if limit.Cmp(request) != 0 {
		t.Fatalf("the walkthrough's patch of %s asks %s and limits %s", pod, request.String(), limit.String())
	}
	return limit
}

// actualLimit is the memory limit that the kubelet reports its container
// running under.
func actualLimit(pod *corev1.Pod) resource.Quantity {
	return limitOf(pod.Status.ContainerStatuses[0])
}

// limitOf is the memory limit that the kubelet reports a container running
// under, none if it reports no resources.
func limitOf(status corev1.ContainerStatus) resource.Quantity {
	if status.Resources != nil {
		return status.Resources.Limits[corev1.ResourceMemory]
	}
	return resource.Quantity{}
}

// memoryMax is the memory.max of a memramp's container's cgroup and of its
// Pod's.
func memoryMax(t *testing.T, process lab.Memramp) (string, string) {
	cgroup := lab.CgroupOf(t, process.PID)
	return firstLine(filepath.Join(cgroup, "memory.max")), firstLine(filepath.Join(filepath.Dir(cgroup), "memory.max"))
}

// endsUnder waits for the Pod to end, and holds it to an OOM kill during
// the step at which the lab's charges end the run under the limit.
func endsUnder(t *testing.T, c *cluster, pod string, limit resource.Quantity) {
	step := endingHere(t, 1, limit.Value()).step
	end, logs := endsAt(t, c, pod, step)
	lab.Report("cluster: %s: %s after %d lines; the lab's charges end its limit during step %d", pod, terminated(end),
		lab.CountLines(logs), step)
	lab.Fact("resize", map[string]any{"pod": pod, "ended": terminated(end), "lines": lab.CountLines(logs)})
}

// endsAt waits for the Pod to end, and holds it to an OOM kill during the
// step given, its log the lines up to it; it gives the ended Pod and its
// log.
func endsAt(t *testing.T, c *cluster, pod string, step int) (*corev1.Pod, string) {
	end := c.waitForPod(t, "app.kubernetes.io/instance="+pod, 2*podBound, "ended", ended)
	logs := c.logs(t, pod, false)
	if !oomKilled(t, end) || logs != announcedUpTo(step) {
		t.Errorf("%s ended '%s' after %q, not OOMKilled 137 in step %d", pod, terminated(end), logs, step)
	}
	return end, logs
}

func spreadBytes(t *testing.T) int64 {
	spread, err := strconv.ParseInt(lab.Expect(t, "spread"), 10, 64)
	if err != nil {
		t.Fatalf("lab_expect spread: %v", err)
	}
	return spread
}

// endOf is a container's end as "OOMKilled 137".
func endOf(end *corev1.ContainerStateTerminated) string {
	if end == nil {
		return "none"
	}
	return fmt.Sprintf("%s %d", end.Reason, end.ExitCode)
}
