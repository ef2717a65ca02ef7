package e2e

import (
	"cmp"
	"context"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"slices"
	"strconv"
	"strings"
	"testing"
	"time"

	batchv1 "k8s.io/api/batch/v1"
	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/apimachinery/pkg/util/yaml"
	"k8s.io/client-go/tools/cache"

	"memramp.lab/guest/lab"
)

// The OOM Pod, as its lesson walks a user through it, on the
// release image: the OOM killer ends it during the step the lab's data
// gives, and the API, containerd, kubectl and its log say so.
func TestOOMPod(t *testing.T) {
	onceMoreIfUnobserved(t, runOOMPod)
}

// runOOMPod is TestOOMPod's case, in a namespace of its own; it gives what
// Prometheus could not observe of the Pod.
func runOOMPod(t *testing.T) string {
	const pod = "memramp-oomkilled"
	step, code, reason := expectedNumber(t, "limit_lines"), expectedNumber(t, "limit_status"), expected(t, "oom_value")
	walkthrough := readLesson(t, "oom-pod")
	c := newCluster(t)
	push(t, releaseImage(t))
	c.follow(t, walkthrough.first)
	created := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "made", made)
	seen := facts(t, processOf(t, created))
	end := c.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "ended", ended)
	runtimeEnd := crictlEnd(t, end)
	logs := c.logs(t, pod, false)
	lab.Report("cluster: pod-oomkilled: %s after %d lines; containerd's own: %s", terminated(end), lab.CountLines(logs), runtimeEnd)
	lab.Fact("oom-pod", map[string]any{"ended": terminated(end), "lines": lab.CountLines(logs), "containerd": runtimeEnd})
	// Before the walkthrough deletes the Pod.
	unobserved := c.monitored(t, "pod-oomkilled.yaml", end)
	printed := c.follow(t, walkthrough.after)
	// The reason that the kubelet gave, which containerd, kubectl describe
	// and the kubelet agree on.
	given := reason
	if oomKilled(t, end) {
		given = end.Status.ContainerStatuses[0].State.Terminated.Reason
	} else {
		t.Errorf("it ended '%s', not '%s %d Failed' (nor Error %d with the kernel's record of its kill)",
			terminated(end), reason, code, code)
	}
	if want := fmt.Sprintf("%s %d", given, code); runtimeEnd != want {
		t.Errorf("containerd says '%s', not '%s'", runtimeEnd, want)
	}
	if logs != announcedUpTo(step) {
		t.Errorf("its log is not the lines of steps 1 to %d: %q", step, logs)
	}
	if described := printed["kubectl describe pod "+pod]; !describes(described, "Reason:", given) ||
		!describes(described, "Exit Code:", strconv.Itoa(code)) {
		t.Errorf("kubectl describe does not show reason %s and exit code %d", given, code)
	}
	if printed["kubectl logs "+pod] != logs {
		t.Errorf("kubectl logs shows not its log")
	}
	// A Guaranteed Pod: its limits are its requests.
	factsAre(t, end, seen, "pod-oomkilled.yaml", corev1.PodQOSGuaranteed)
	return unobserved
}

// describes is whether kubectl describe showed a key with that value.
func describes(described, key, value string) bool {
	for line := range strings.Lines(described) {
		if fields := strings.Fields(line); len(fields) >= 2 && strings.Join(fields[:len(fields)-1], " ") == key &&
			fields[len(fields)-1] == value {
			return true
		}
	}
	return false
}

// crictlEnd is what containerd says of a Pod's container's end, as crictl
// inspect gives it: "OOMKilled 137".
func crictlEnd(t *testing.T, pod *corev1.Pod) string {
	id := strings.Fields(lab.Output(t, crictl, "ps", "-a", "-q", "--label", "io.kubernetes.pod.uid="+string(pod.UID)))
	if len(id) == 0 {
		t.Fatalf("crictl knows no container of %s", pod.Name)
	}
	end, found := containerdEnd(id[0])
	if !found {
		t.Fatalf("containerd gives no end of %s's container %s", pod.Name, id[0])
	}
	return fmt.Sprintf("%s %d", end.Reason, end.ExitCode)
}

// The Job, as its lesson walks a user through it, on the release
// image, under 1100Mi: it runs the whole ramp and completes, its
// container's cgroup charged at each step as the lab's data says, within
// the spread of a reading, and its Pod's holding the sandbox's process as
// well.
func TestJob(t *testing.T) {
	onceMoreIfUnobserved(t, runJob)
}

// runJob is TestJob's case, in a namespace of its own; it gives what
// Prometheus could not observe of the Job's Pod.
func runJob(t *testing.T) string {
	const job = "memramp-full-ramp"
	expectedCharges, spread := charges(t), lab.Expect(t, "spread")
	walkthrough := readLesson(t, "job")
	c := newCluster(t)
	push(t, releaseImage(t))
	c.follow(t, walkthrough.first)
	process := processOf(t, c.waitForPod(t, "job-name="+job, podBound, "made", made))
	sampler := exec.Command(lab.Disk+"/lab_expect", lab.Disk+"/expected", "sample", strconv.Itoa(process.PID),
		strconv.Itoa(len(expectedCharges)), lab.CgroupOf(t, process.PID))
	var sampled stampedLines
	sampler.Stdout = &sampled
	if err := sampler.Start(); err != nil {
		t.Fatalf("the sampler: %v", err)
	}
	seen := facts(t, process)
	if err := sampler.Wait(); err != nil {
		t.Fatalf("the sampler: %v", err)
	}
	end := c.waitForPod(t, "job-name="+job, 2*podBound, "ended", ended)
	complete := c.jobComplete(t, job)
	if !complete {
		t.Errorf("the Job has no condition Complete=True")
	}
	logs := c.logs(t, end.Name, false)
	lines := c.lineTimes(t, end.Name)
	lab.Report("cluster: job-full-ramp: its Pod %s, %d lines", terminated(end), lab.CountLines(logs))
	lab.Fact("job", map[string]any{"ended": terminated(end), "lines": lab.CountLines(logs), "complete": complete})
	// Before the walkthrough deletes the Job.
	unobserved := c.monitored(t, "job-full-ramp.yaml", end)
	printed := c.follow(t, walkthrough.after)
	if terminated(end) != "Completed 0 Succeeded" {
		t.Errorf("its Pod ended '%s', not 'Completed 0 Succeeded'", terminated(end))
	}
	if logs != announcedUpTo(10) || printed["kubectl logs job/"+job] != logs {
		t.Errorf("its log, and what kubectl logs shows, are not the ten lines: %q", logs)
	}
	if described := printed["kubectl describe pod -l job-name="+job]; !describes(described, "Reason:", "Completed") ||
		!describes(described, "Exit Code:", "0") {
		t.Errorf("kubectl describe does not show reason Completed and exit code 0")
	}
	spreadBytes, _ := strconv.ParseInt(spread, 10, 64)
	var readings []cgroupReading
	for _, line := range sampled.lines {
		reading := cgroupReading{at: line.at}
		if _, err := fmt.Sscanf(line.text, "%d %d %d", &reading.heldStep, &reading.container, &reading.pod); err != nil ||
			reading.heldStep < 1 || reading.heldStep > len(expectedCharges) {
			t.Fatalf("the sampler gave '%s'", line.text)
		}
		step := stepAt(lines, reading.at)
		lab.Report("cluster: job-full-ramp: step %d: container cgroup %s MiB, pod cgroup %s MiB; the lab's %s MiB, "+
			"give or take %s MiB; RssAnon showed step %d's blocks", step, mib(reading.container), mib(reading.pod),
			mib(chargeOf(expectedCharges, step)), mib(spreadBytes), reading.heldStep)
		readings = append(readings, reading)
	}
	for _, problem := range cgroupProblems(readings, lines, expectedCharges, spreadBytes) {
		t.Error(problem)
	}
	// A Burstable Pod: a CPU request with no limit.
	factsAre(t, end, seen, "job-full-ramp.yaml", corev1.PodQOSBurstable)
	return unobserved
}

// stampedLines keeps each line written to it, as the sampler prints one
// as soon as it has read the cgroups, with the moment it came.
type stampedLines struct {
	partial string
	lines   []stampedLine
}

type stampedLine struct {
	at   time.Time
	text string
}

func (s *stampedLines) Write(written []byte) (int, error) {
	s.partial += string(written)
	for {
		line, rest, found := strings.Cut(s.partial, "\n")
		if !found {
			return len(written), nil
		}
		s.lines = append(s.lines, stampedLine{time.Now(), line})
		s.partial = rest
	}
}

// A reading of the sampler: when it came, the step whose blocks RssAnon
// showed, and the charges of the container's cgroup and of its Pod's.
type cgroupReading struct {
	at             time.Time
	heldStep       int
	container, pod int64
}

// chargeOf is a step's charge in the lab's data, and 0 for no step of it.
func chargeOf(expectedCharges []int64, step int) int64 {
	if step < 1 || step > len(expectedCharges) {
		return 0
	}
	return expectedCharges[step-1]
}

// cgroupProblems holds the sampler's readings to the lab's charges, each
// at the step whose line had come when it came: the container's cgroup
// within the spread of a reading, and its Pod's holding the sandbox's
// process as well. A step whose pause passed before the sampler saw
// memramp asleep in it, as in a guest held up by a busy machine, has no
// reading; the others must cover half the steps, and the last, which only
// a run that grew to the end can show.
func cgroupProblems(readings []cgroupReading, lines []time.Time, expectedCharges []int64, spreadBytes int64) []string {
	var problems []string
	read := map[int]bool{}
	for _, reading := range readings {
		step := stepAt(lines, reading.at)
		charge := chargeOf(expectedCharges, step)
		if charge == 0 {
			problems = append(problems, fmt.Sprintf("the sampler read the cgroups at %s, in no step of the lab's data "+
				"(step %d)", reading.at.Format(time.RFC3339Nano), step))
			continue
		}
		read[step] = true
		if reading.container < charge-spreadBytes || reading.container > charge+spreadBytes ||
			reading.pod < reading.container || reading.pod > reading.container+1048576 {
			problems = append(problems, fmt.Sprintf("step %d: the container's cgroup held %s MiB and the Pod's %s MiB, "+
				"the lab's data says %s", step, mib(reading.container), mib(reading.pod), mib(charge)))
		}
	}
	if last := len(expectedCharges); len(read) < last/2 || !read[last] {
		problems = append(problems, fmt.Sprintf("the sampler read %d of the Job's Pod's steps (step %d read: %v), "+
			"not half of them and the last", len(read), last, read[last]))
	}
	return problems
}

func (c *cluster) jobComplete(t *testing.T, job string) bool {
	watched := cache.NewListWatchFromClient(c.client.BatchV1().RESTClient(), "jobs", c.namespace,
		fields.OneTermEqualSelector("metadata.name", job))
	complete := func(found *batchv1.Job) bool {
		return slices.ContainsFunc(found.Status.Conditions, func(condition batchv1.JobCondition) bool {
			return condition.Type == batchv1.JobComplete && condition.Status == corev1.ConditionTrue
		})
	}
	if _, err := watchUntil(watched, &batchv1.Job{}, podBound, complete, func(found *batchv1.Job) string {
		return fmt.Sprintf("%s: %d active, %d succeeded, %d failed", found.Name, found.Status.Active,
			found.Status.Succeeded, found.Status.Failed)
	}); err != nil {
		lab.Report("cluster: %s: no condition Complete=True: %v", job, err)
		return false
	}
	lab.Report("cluster: %s: condition Complete=True", job)
	return true
}

// The lab's limits, and the edges at steps 1, 5 and 10 of its charges, for
// this kernel and architecture, each on a Pod of the OOM Pod's shape under
// that limit and request; half side by side, then the rest.
func TestLimits(t *testing.T) {
	// The six limits of limits.tsv, and the six edges around steps 1, 5
	// and 10 that lab_expect runs gives beside them.
	lab.Cases(t, 12)
	runs := plannedRuns(t)
	c := newCluster(t)
	shape := c.oomPodShape(t)
	half := len(runs) / 2
	c.runUnderLimits(t, shape, runs[:half])
	c.runUnderLimits(t, shape, runs[half:])
	for _, run := range runs {
		t.Run(run.name, func(t *testing.T) {
			pod := c.pod(t, run.podName())
			// A container that the runtime could not start never ran
			// memramp, and shows nothing of its limit: it runs once more,
			// alone.
			if end := pod.Status.ContainerStatuses[0].State.Terminated; end != nil && end.Reason == "StartError" {
				lab.Report("cluster: the runtime could not start memramp under %d bytes: %s; it runs once more",
					run.limit, strings.Join(strings.Fields(end.Message), " "))
				c.deletePod(t, run.podName())
				c.runUnderLimits(t, shape, []plannedRun{run})
				pod = c.pod(t, run.podName())
			}
			lines := lab.CountLines(c.logs(t, run.podName(), false))
			end := terminated(pod)
			lab.Report("cluster: a Pod under %d bytes (%s), which %s: %s after %d lines", run.limit, run.name,
				run.described, end, lines)
			ok := lines == 10 && end == "Completed 0 Succeeded"
			if run.ending != 0 {
				ok = lines == run.ending && oomKilled(t, pod)
			}
			if !ok {
				t.Errorf("the Pod under %d bytes did not end as the lab's charges predict: %s", run.limit, run.described)
			}
		})
	}
}

// A run that the lab's charges plan: its name, its limit, the step during
// which it must end (0: none), and that ending in words.
type plannedRun struct {
	name      string
	limit     int64
	ending    int
	described string
}

func (run plannedRun) podName() string {
	return fmt.Sprintf("memramp-limit-%d", run.limit)
}

func plannedRuns(t *testing.T) []plannedRun {
	var runs []plannedRun
	for line := range strings.Lines(lab.Expect(t, append([]string{"runs"}, chargedColumn(t)...)...)) {
		cells := strings.Split(strings.TrimRight(line, "\n"), "\t")
		if len(cells) != 4 {
			t.Fatalf("lab_expect runs gave '%s'", line)
		}
		limit, errLimit := strconv.ParseInt(cells[1], 10, 64)
		ending, errEnding := strconv.Atoi(cells[2])
		if errLimit != nil || errEnding != nil {
			t.Fatalf("lab_expect runs gave '%s'", line)
		}
		runs = append(runs, plannedRun{cells[0], limit, ending, cells[3]})
	}
	if len(runs) == 0 {
		t.Fatal("lab_expect gave no limits and edges to run under")
	}
	return runs
}

// oomPodShape is the OOM Pod as the recipes render it on the short-pause
// image, for the Pods under the limits to be made of.
func (c *cluster) oomPodShape(t *testing.T) corev1.Pod {
	rendered := c.kubectl(t, "kustomize", recipes(t, shortPauseImage(t), ""))
	decoder := yaml.NewYAMLOrJSONDecoder(strings.NewReader(rendered), 4096)
	for {
		var pod corev1.Pod
		if err := decoder.Decode(&pod); err != nil {
			t.Fatalf("the recipes render no Pod: %v", err)
		}
		if pod.Kind == "Pod" {
			return pod
		}
	}
}

// runUnderLimits makes a Pod of the shape under each run's limit, as its
// request too, side by side, and waits until all have ended.
func (c *cluster) runUnderLimits(t *testing.T, shape corev1.Pod, runs []plannedRun) {
	pods := c.client.CoreV1().Pods(c.namespace)
	for _, run := range runs {
		pod := shape.DeepCopy()
		pod.ObjectMeta = metav1.ObjectMeta{Name: run.podName(), Labels: map[string]string{
			"app.kubernetes.io/name": "memramp", "app.kubernetes.io/instance": "memramp-limits"}}
		limit := *resource.NewQuantity(run.limit, resource.BinarySI)
		pod.Spec.Containers[0].Resources.Limits[corev1.ResourceMemory] = limit
		pod.Spec.Containers[0].Resources.Requests[corev1.ResourceMemory] = limit
		if _, err := pods.Create(context.Background(), pod, metav1.CreateOptions{}); err != nil {
			t.Fatalf("the Pod under %d bytes: %v", run.limit, err)
		}
	}
	if !lab.Eventually(2*podBound, func() bool {
		for _, run := range runs {
			pod, err := pods.Get(context.Background(), run.podName(), metav1.GetOptions{})
			if err != nil || !ended(pod) {
				return false
			}
		}
		return true
	}) {
		t.Fatalf("the Pods under the limits had not ended within %v", 2*podBound)
	}
}

func (c *cluster) pod(t *testing.T, name string) *corev1.Pod {
	pod, err := c.client.CoreV1().Pods(c.namespace).Get(context.Background(), name, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the Pod %s: %v", name, err)
	}
	if len(pod.Status.ContainerStatuses) == 0 {
		t.Fatalf("the Pod %s has no container status", name)
	}
	return pod
}

func (c *cluster) deletePod(t *testing.T, name string) {
	pods := c.client.CoreV1().Pods(c.namespace)
	if err := pods.Delete(context.Background(), name, metav1.DeleteOptions{}); err != nil {
		t.Fatalf("deleting %s: %v", name, err)
	}
	if !lab.Eventually(podBound, func() bool {
		_, err := pods.Get(context.Background(), name, metav1.GetOptions{})
		return err != nil
	}) {
		t.Fatalf("%s was still there %v after it was deleted", name, podBound)
	}
}

// oomKilled is whether a Pod failed with its container killed for memory:
// killedForMemory of its container's end.
func oomKilled(t *testing.T, pod *corev1.Pod) bool {
	if pod.Status.Phase != corev1.PodFailed || len(pod.Status.ContainerStatuses) == 0 {
		return false
	}
	status := pod.Status.ContainerStatuses[0]
	return killedForMemory(t, pod.Name, status.ContainerID, status.State.Terminated)
}

// killedForMemory is whether a container's end, as the kubelet gave it, is
// a kill for memory: reason OOMKilled, exit code 137; or reason Error, 137,
// where the kernel's log holds the OOM kill of that container. containerd
// gives Error where the task's exit came before it read the kill of the
// container's cgroup (containerd/containerd#8893), as a kill within a
// container's first seconds may, and a loaded node's later ones too.
func killedForMemory(t *testing.T, pod, containerID string, end *corev1.ContainerStateTerminated) bool {
	switch {
	case end == nil || end.ExitCode != 137:
		return false
	case end.Reason == "OOMKilled":
		return true
	case end.Reason == "Error":
		return oomKillLogged(t, pod, cmp.Or(end.ContainerID, containerID))
	}
	return false
}

// oomKillLogged is whether the kernel's log holds the OOM kill of memramp
// in the container given, for a container that containerd says ended
// Error 137.
func oomKillLogged(t *testing.T, pod, containerID string) bool {
	logged := strings.Contains(lab.Output(t, "dmesg"), "cri-containerd-"+bareContainerID(containerID)+".scope,task=memramp,")
	if logged {
		lab.Report("cluster: the kernel logged the OOM kill of %s's memramp; containerd gave reason Error", pod)
	} else {
		t.Logf("the kernel logged no OOM kill of %s's memramp", pod)
	}
	return logged
}

// The README's one command for the cluster, as printed: the three recipes
// at once, each running the release image that the README names, with the
// image in the registry of the node's loopback as a local cluster has the
// images loaded into it.
func TestReadme(t *testing.T) {
	apply := lab.ReadmeCommand(t, "kubernetes")
	release := releaseImage(t).name
	c := newCluster(t)
	push(t, releaseImage(t))
	c.follow(t, []string{apply})
	for _, instance := range []string{"memramp-oomkilled", "memramp-full-ramp", "memramp-hpa"} {
		pod := c.waitForPod(t, "app.kubernetes.io/instance="+instance, podBound, "running", running)
		if !lab.Eventually(podBound, func() bool { return strings.HasPrefix(c.logs(t, pod.Name, false), lab.FirstLine+"\n") }) {
			t.Fatalf("%s printed no first line within %v", pod.Name, podBound)
		}
		image := pod.Spec.Containers[0].Image
		lab.Report("cluster: the README's %s: %s runs %s and printed its first line", apply, pod.Name, image)
		if image != release {
			t.Errorf("%s runs %s, not %s", pod.Name, image, release)
		}
	}
}

// The settings overlay of a lesson, as the commands beside it give a user:
// a settings.env of their own, with the registry of the node's loopback, a
// namespace, a memory limit and a request; the OOM Pod then runs in that
// namespace, on the image of that registry, under that limit (its cgroup's
// memory.max) and with that request, and prints its first line. The
// commands run in a copy of deploy, which they write to.
func TestSettings(t *testing.T) {
	const pod = "memramp-oomkilled"
	_, rows := lab.Rows(t, filepath.Join(lab.Disk, "deploy", "kubernetes", "settings", "commands.tsv"))
	commands := map[string][]string{}
	named := map[string]string{}
	for _, row := range rows {
		commands[row["field"]] = append(commands[row["field"]], row["value"])
		named[row["name"]] = row["value"]
	}
	c := newCluster(t)
	inRegistry := push(t, releaseImage(t))
	tree := t.TempDir()
	if output, err := exec.Command("cp", "-r", filepath.Join(lab.Disk, "deploy"), tree).CombinedOutput(); err != nil {
		t.Fatalf("copying deploy: %v: %s", err, output)
	}
	// The settings first, so that the namespace they choose is removed
	// when the test ends, whatever the commands after them did.
	run := commands["run"]
	if len(run) == 0 || run[0] != named["settings"] {
		t.Fatalf("the settings overlay's commands do not begin by writing the settings: %q", run)
	}
	c.followIn(t, tree, run[:1])
	settings := filepath.Join("deploy", "kubernetes", "components", "settings", "settings.env")
	chosen := settingsOf(t, filepath.Join(tree, settings))
	if shipped := settingsOf(t, filepath.Join(lab.Disk, settings)); chosen["namespace"] == shipped["namespace"] {
		t.Fatalf("the commands leave the namespace as shipped, %s", shipped["namespace"])
	}
	inChosen := *c
	inChosen.namespace = chosen["namespace"]
	t.Cleanup(func() { inChosen.removeNamespace(t) })
	c.followIn(t, tree, run[1:])
	started := inChosen.waitForPod(t, "app.kubernetes.io/instance="+pod, podBound, "running", running)
	seen := facts(t, processOf(t, started))
	if !lab.Eventually(podBound, func() bool { return strings.HasPrefix(inChosen.logs(t, pod, false), lab.FirstLine+"\n") }) {
		t.Fatalf("%s printed no first line within %v", pod, podBound)
	}
	printed := c.followIn(t, tree, commands["then"])
	container := started.Spec.Containers[0]
	limit, errLimit := resource.ParseQuantity(chosen["memory_limit"])
	request, errRequest := resource.ParseQuantity(chosen["memory_request"])
	if errLimit != nil || errRequest != nil {
		t.Fatalf("the settings' limit and request: %v, %v", errLimit, errRequest)
	}
	lab.Report("cluster: the settings overlay: %s in %s runs %s, memory.max %s, request %s, and printed its first line",
		pod, started.Namespace, container.Image, seen["memory.max"], container.Resources.Requests.Memory())
	if container.Image != inRegistry || !strings.HasPrefix(container.Image, chosen["registry"]+"/") {
		t.Errorf("%s runs %s, not %s of the registry chosen, %s", pod, container.Image, inRegistry, chosen["registry"])
	}
	// Settings that are the lesson's own would pass without the overlay.
	if want := strconv.FormatInt(limit.Value(), 10); seen["memory.max"] != want ||
		want == lab.Value(t, "recipes.tsv", "pod-oomkilled.yaml", "memory_limit") {
		t.Errorf("memory.max is %s under the limit chosen, %s (%s bytes), which the lesson must not have already",
			seen["memory.max"], chosen["memory_limit"], want)
	}
	if asked := container.Resources.Requests.Memory(); asked.Cmp(request) != 0 ||
		strconv.FormatInt(request.Value(), 10) == lab.Value(t, "recipes.tsv", "pod-oomkilled.yaml", "memory_request") {
		t.Errorf("%s asks for %s, not the request chosen, %s, which the lesson must not have already", pod, asked,
			chosen["memory_request"])
	}
	if !strings.HasPrefix(printed[named["logs"]], lab.FirstLine+"\n") {
		t.Errorf("%s does not show the first line: %q", named["logs"], printed[named["logs"]])
	}
}

// settingsOf is a file of key=value lines, and comments, as the settings
// overlay reads it.
func settingsOf(t *testing.T, path string) map[string]string {
	text, err := os.ReadFile(path)
	if err != nil {
		t.Fatalf("the settings: %v", err)
	}
	settings := map[string]string{}
	for line := range strings.Lines(string(text)) {
		if key, value, found := strings.Cut(strings.TrimSpace(line), "="); found && !strings.HasPrefix(key, "#") {
			settings[key] = value
		}
	}
	for _, key := range []string{"registry", "namespace", "memory_limit", "memory_request"} {
		if settings[key] == "" {
			t.Fatalf("%s sets no %s", path, key)
		}
	}
	return settings
}
