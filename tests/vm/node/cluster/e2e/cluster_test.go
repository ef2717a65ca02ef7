// The recipes on the single-node cluster of Kubernetes' own components that
// the guest's node-up brought up, applied with kubectl as a user applies
// them and judged from the API's typed answers, containerd's and the
// kernel's. Each test works in a namespace of its own, made and removed for
// it, and makes all that it judges: it pushes the images it runs to the
// registry on the node's loopback, and follows a lesson's commands as its
// data gives them or points the recipes at an image with a kustomization of
// its own.
package e2e

import (
	"bufio"
	"bytes"
	"context"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"slices"
	"strconv"
	"strings"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	apiruntime "k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/watch"
	"k8s.io/client-go/dynamic"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	watchtools "k8s.io/client-go/tools/watch"
	metricsclient "k8s.io/metrics/pkg/client/clientset/versioned"

	"memramp.lab/guest/lab"
)

const (
	kubeconfig = "/etc/kubernetes/admin.conf"
	nodeName   = "memramp-lab"
	// containerd's own view of the node's containers.
	crictl = lab.Disk + "/components/crictl"
	// A bound on waiting for a Pod to start or to end, which only a cluster
	// that hangs would take.
	podBound = 600 * time.Second
)

// cluster is a test's view of the cluster: its clients and its namespace.
type cluster struct {
	client  kubernetes.Interface
	metrics metricsclient.Interface
	// For the resources that client-go has no types of.
	dynamic   dynamic.Interface
	namespace string
	// A kubeconfig whose namespace is the test's, once a walkthrough made it.
	config string
}

// newCluster makes a namespace for the test, removed when the test ends.
func newCluster(t *testing.T) *cluster {
	t.Helper()
	config, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		t.Fatalf("the cluster's kubeconfig: %v", err)
	}
	client, err := kubernetes.NewForConfig(config)
	if err != nil {
		t.Fatal(err)
	}
	metrics, err := metricsclient.NewForConfig(config)
	if err != nil {
		t.Fatal(err)
	}
	dynamicClient, err := dynamic.NewForConfig(config)
	if err != nil {
		t.Fatal(err)
	}
	namespace, err := client.CoreV1().Namespaces().Create(context.Background(),
		&corev1.Namespace{ObjectMeta: metav1.ObjectMeta{GenerateName: "memramp-lab-"}}, metav1.CreateOptions{})
	if err != nil {
		t.Fatalf("a namespace for the test: %v", err)
	}
	c := &cluster{client: client, metrics: metrics, dynamic: dynamicClient, namespace: namespace.Name}
	// Cleanups run last first: the kills are counted once the namespace,
	// with its Pods, is gone.
	c.recordEnds(t)
	t.Cleanup(func() { c.removeNamespace(t) })
	// What the namespace held when a test failed, before it goes.
	t.Cleanup(func() {
		if t.Failed() {
			c.showState()
		}
	})
	return c
}

// showState prints the namespace's Pods and their events, and the last of
// the kubelet's and containerd's logs, as a user would look at a cluster
// where something went wrong.
func (c *cluster) showState() {
	kubectl := []string{kubernetesProgram("kubectl"), "--kubeconfig", kubeconfig, "--namespace", c.namespace}
	for _, words := range [][]string{
		append(kubectl, "get", "pods", "-o", "wide"),
		append(kubectl, "get", "events", "--sort-by=.lastTimestamp"),
		{"journalctl", "--unit", "kubelet", "--unit", "containerd", "--priority", "warning", "--lines", "30", "--no-pager"},
	} {
		output, err := exec.Command(words[0], words[1:]...).CombinedOutput()
		fmt.Printf("$ %s %s\n%s", filepath.Base(words[0]), strings.Join(words[1:], " "), output)
		if err != nil {
			fmt.Printf("(%v)\n", err)
		}
	}
}

// removeNamespace deletes the test's namespace and waits for it to go, with
// its Pods, so that the next test has the node's memory to itself; a
// namespace already gone is left so.
func (c *cluster) removeNamespace(t *testing.T) {
	namespaces := c.client.CoreV1().Namespaces()
	if err := namespaces.Delete(context.Background(), c.namespace, metav1.DeleteOptions{}); apierrors.IsNotFound(err) {
		return
	} else if err != nil {
		t.Errorf("deleting the namespace %s: %v", c.namespace, err)
		return
	}
	if !lab.Eventually(podBound, func() bool {
		_, err := namespaces.Get(context.Background(), c.namespace, metav1.GetOptions{})
		return apierrors.IsNotFound(err)
	}) {
		t.Errorf("the namespace %s was still there %v after it was deleted", c.namespace, podBound)
	}
}

// kubectl runs the release's kubectl in the test's namespace, as a user
// would, and gives what it printed; a failure fails the test.
func (c *cluster) kubectl(t *testing.T, arguments ...string) string {
	t.Helper()
	return lab.Output(t, kubernetesProgram("kubectl"),
		append([]string{"--kubeconfig", kubeconfig, "--namespace", c.namespace}, arguments...)...)
}

// shown prints what kubectl printed, as a user sees it.
func (c *cluster) shown(t *testing.T, arguments ...string) string {
	t.Helper()
	output := c.kubectl(t, arguments...)
	fmt.Printf("$ kubectl %s\n%s\n", strings.Join(arguments, " "), output)
	return output
}

// The images the recipes run: the release build's, whose steps are a minute
// apart, and the short-pause build's.
type image struct {
	name, archive string
}

func releaseImage(t *testing.T) image {
	return image{lab.Setting(t, "release_image"), lab.Setting(t, "release_archive")}
}

func shortPauseImage(t *testing.T) image {
	return image{lab.Setting(t, "short_pause_image"), lab.Setting(t, "short_pause_archive")}
}

// runtimeName is the cluster as the lab's runtimes.tsv names it in the first
// cell of its row: "Kubernetes v1.37.2 on containerd 2.3.7", by the runtime
// that the kubelet's socket answers for.
func runtimeName(t *testing.T) string {
	return "Kubernetes " + kubernetesVersion(t) + " on containerd " + runtimeVersion(t)
}

// olderKubernetes is the folder of the data disk's components that holds
// the older Kubernetes release still supported that the boot asked for a
// node of, "" where it asked for none.
func olderKubernetes() string {
	for _, setup := range lab.BootOption("setup") {
		if release, older := lab.OlderKubernetes(setup); older {
			return release
		}
	}
	return ""
}

// kubernetesVersion is the release that the boot's node runs.
func kubernetesVersion(t *testing.T) string {
	if release := olderKubernetes(); release != "" {
		return lab.Setting(t, strings.ReplaceAll(release, "-", "_")+"_version")
	}
	return lab.Setting(t, "kubernetes_version")
}

// kubernetesProgram is a program of the release that the boot's node runs,
// kubectl among them, as a user runs the kubectl of their cluster's release.
func kubernetesProgram(name string) string {
	return filepath.Join(lab.Disk, "components", olderKubernetes(), name)
}

// runtimeVersion is the version that the node's runtime gives over the CRI,
// without its "v" and, as Debian's package has it, its "~ds1".
func runtimeVersion(t *testing.T) string {
	for line := range strings.Lines(lab.Output(t, crictl, "version")) {
		if version, found := strings.CutPrefix(line, "RuntimeVersion:"); found {
			return strings.SplitN(strings.TrimPrefix(strings.TrimSpace(version), "v"), "~", 2)[0]
		}
	}
	t.Fatalf("crictl version gives no RuntimeVersion")
	return ""
}

func expected(t *testing.T, column string) string {
	return lab.Value(t, "runtimes.tsv", runtimeName(t), column)
}

func expectedNumber(t *testing.T, column string) int {
	value := expected(t, column)
	number, err := strconv.Atoi(value)
	if err != nil {
		t.Fatalf("runtimes.tsv's %s is '%s', not a number", column, value)
	}
	return number
}

// pushCommand is how the lab's data says an image goes to the cluster's
// registry: a program and its arguments, run without a shell, for the
// release image, with the archive and name of the image given.
func pushCommand(t *testing.T, pushed image) []string {
	release := releaseImage(t)
	command := strings.Fields(expected(t, "load"))
	if len(command) == 0 || command[0] != "skopeo" {
		t.Fatalf("the lab's data pushes the cluster's images with '%s', not skopeo", strings.Join(command, " "))
	}
	releaseName, pushedName := strings.TrimPrefix(release.name, "localhost/"), strings.TrimPrefix(pushed.name, "localhost/")
	for index, word := range command {
		word = strings.ReplaceAll(word, release.archive, pushed.archive)
		command[index] = strings.ReplaceAll(word, releaseName, pushedName)
	}
	return command
}

// push copies an image to the registry, and gives its name there.
func push(t *testing.T, pushed image) string {
	t.Helper()
	command := pushCommand(t, pushed)
	run := exec.Command(command[0], command[1:]...)
	run.Dir = lab.Disk
	if output, err := run.CombinedOutput(); err != nil {
		t.Fatalf("%s: %v: %s", strings.Join(command, " "), err, output)
	}
	return "localhost:5000/" + strings.TrimPrefix(pushed.name, "localhost/")
}

// recipes writes a kustomization of the test's own that runs the recipes as
// the project ships them, those of deploy/kubernetes or of a lesson's folder
// in it, on the image pushed to the registry, and gives its folder, as the
// lessons tell a user to.
func recipes(t *testing.T, pushed image, lesson string) string {
	t.Helper()
	inRegistry := push(t, pushed)
	name, tag, _ := strings.Cut(inRegistry, ":5000/")
	repository, version, _ := strings.Cut(tag, ":")
	folder := t.TempDir()
	shipped := filepath.Join(folder, "kubernetes")
	if output, err := exec.Command("cp", "-r", filepath.Join(lab.Disk, "deploy", "kubernetes"), shipped).CombinedOutput(); err != nil {
		t.Fatalf("copying the recipes: %v: %s", err, output)
	}
	overlay := filepath.Join(folder, "overlay")
	kustomization := strings.Join([]string{
		"resources:", "  - " + filepath.Join("../kubernetes", lesson), "images:", "  - name: localhost/memramp",
		"    newName: " + name + ":5000/" + repository, `    newTag: "` + version + `"`, ""}, "\n")
	if err := os.MkdirAll(overlay, 0o755); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(filepath.Join(overlay, "kustomization.yaml"), []byte(kustomization), 0o644); err != nil {
		t.Fatal(err)
	}
	return overlay
}

// apply applies one recipe's objects, by the instance label they carry, from
// a kustomization of a lesson's folder on the given image, to the test's
// namespace.
func (c *cluster) apply(t *testing.T, pushed image, lesson, instance string) {
	t.Helper()
	c.shown(t, "apply", "-k", recipes(t, pushed, lesson), "-l", "app.kubernetes.io/instance="+instance)
}

// A lesson's commands, as its data gives them: those that a user types
// first, and those after them, each as printed.
type walkthrough struct {
	first, after []string
}

// readLesson is the walkthrough of the lesson of a folder of
// deploy/kubernetes.
func readLesson(t *testing.T, folder string) walkthrough {
	t.Helper()
	lesson := lab.ReadLesson(t, folder)
	found := walkthrough{lesson.Commands("run"), lesson.Commands("then")}
	if len(found.first) == 0 || len(found.after) == 0 {
		t.Fatalf("the lesson %s gives no commands to follow: %+v", folder, found)
	}
	return found
}

// follow runs a walkthrough's commands as a user types them, in the folder
// that holds deploy/kubernetes, with the release's kubectl first on the
// path and a kubeconfig whose namespace is the test's, through bash where
// a command quotes; a watch (-w) runs until the test ends. It shows what
// each printed, and gives it.
func (c *cluster) follow(t *testing.T, commands []string) map[string]string {
	t.Helper()
	return c.followIn(t, lab.Disk, commands)
}

// followIn is follow in another folder that holds deploy/kubernetes, one
// that the commands may write to.
func (c *cluster) followIn(t *testing.T, folder string, commands []string) map[string]string {
	t.Helper()
	printed := map[string]string{}
	for _, line := range commands {
		words := strings.Fields(line)
		command := exec.Command(kubernetesProgram("kubectl"), words[1:]...)
		if strings.ContainsAny(line, `'"`) {
			command = exec.Command("bash", "-c", line)
		}
		command.Dir = folder
		command.Env = append(os.Environ(), "KUBECONFIG="+c.userConfig(t),
			"PATH="+filepath.Dir(kubernetesProgram("kubectl"))+":"+os.Getenv("PATH"))
		if slices.Contains(words, "-w") {
			c.watch(t, line, command)
			continue
		}
		output, err := command.CombinedOutput()
		show(line, string(output))
		if err != nil {
			t.Fatalf("%s: %v", line, err)
		}
		printed[line] = string(output)
	}
	return printed
}

// userConfig is a kubeconfig of the cluster's admin whose namespace is the
// test's, made once.
func (c *cluster) userConfig(t *testing.T) string {
	t.Helper()
	if c.config == "" {
		admin, err := os.ReadFile(kubeconfig)
		if err != nil {
			t.Fatal(err)
		}
		c.config = filepath.Join(t.TempDir(), "config")
		if err := os.WriteFile(c.config, admin, 0o600); err != nil {
			t.Fatal(err)
		}
		lab.Output(t, kubernetesProgram("kubectl"), "--kubeconfig", c.config, "config",
			"set-context", "--current", "--namespace", c.namespace)
	}
	return c.config
}

// watch runs a command until the test ends, as a watch that a user leaves
// open, and shows what it printed then.
func (c *cluster) watch(t *testing.T, line string, command *exec.Cmd) {
	var output bytes.Buffer
	command.Stdout, command.Stderr = &output, &output
	if err := command.Start(); err != nil {
		t.Fatalf("%s: %v", line, err)
	}
	t.Cleanup(func() {
		command.Process.Kill()
		command.Wait()
		show(line, output.String())
	})
}

// show prints a command as a user typed it and what it printed, its last
// line ended even where the command was cut off in the middle of it, so
// that the test's next line starts a line of its own.
func show(line, output string) {
	if output != "" && !strings.HasSuffix(output, "\n") {
		output += "\n"
	}
	fmt.Printf("$ %s\n%s", line, output)
}

// waitForPod watches the Pods of a label selector until the first one
// meets the condition, within the bound, and gives it.
func (c *cluster) waitForPod(t *testing.T, selector string, bound time.Duration, what string,
	condition func(*corev1.Pod) bool) *corev1.Pod {
	t.Helper()
	return c.waitForPodIn(t, c.namespace, selector, bound, what, condition)
}

// waitForPodIn is waitForPod in a namespace given.
func (c *cluster) waitForPodIn(t *testing.T, namespace, selector string, bound time.Duration, what string,
	condition func(*corev1.Pod) bool) *corev1.Pod {
	t.Helper()
	watched := cache.NewFilteredListWatchFromClient(c.client.CoreV1().RESTClient(), "pods", namespace,
		func(options *metav1.ListOptions) { options.LabelSelector = selector })
	met, err := watchUntil(watched, &corev1.Pod{}, bound, condition,
		func(pod *corev1.Pod) string { return pod.Name + ": " + podState(pod) })
	if err != nil {
		t.Fatalf("no Pod of %s %s: %v", selector, what, err)
	}
	return met
}

// watchUntil watches the objects that a ListerWatcher gives, of the type of
// the one given, until one that is there meets the condition, for at most
// the bound, and gives it; where none does, its error says what the watch
// saw last, as describe tells it.
func watchUntil[Object apiruntime.Object](watched cache.ListerWatcher, of Object, bound time.Duration,
	condition func(Object) bool, describe func(Object) string) (Object, error) {
	ctx, cancel := context.WithTimeout(context.Background(), bound)
	defer cancel()
	var met Object
	found, last := false, "nothing"
	_, err := watchtools.UntilWithSync(ctx, watched, of, nil, func(event watch.Event) (bool, error) {
		object, ok := event.Object.(Object)
		if !ok {
			return false, nil
		}
		last = fmt.Sprintf("%s %s", event.Type, describe(object))
		if event.Type != watch.Deleted && condition(object) {
			met, found = object, true
		}
		return found, nil
	})
	if !found {
		return met, fmt.Errorf("none within %v (%v); the last seen: %s", bound, err, last)
	}
	return met, nil
}

// podState is what a Pod's status says of it, for a wait that saw it last.
func podState(pod *corev1.Pod) string {
	state := string(pod.Status.Phase)
	if pod.Status.Reason != "" {
		state += " (" + pod.Status.Reason + ")"
	}
	for _, status := range pod.Status.ContainerStatuses {
		state += fmt.Sprintf(", %s %s after %d restarts", status.Name, stateOf(status), status.RestartCount)
	}
	return state
}

// terminated is a Pod's container's end as the API gives it: "OOMKilled 137
// Failed", and "" while it has not ended.
func terminated(pod *corev1.Pod) string {
	if len(pod.Status.ContainerStatuses) == 0 || pod.Status.ContainerStatuses[0].State.Terminated == nil {
		return ""
	}
	end := pod.Status.ContainerStatuses[0].State.Terminated
	return fmt.Sprintf("%s %d %s", end.Reason, end.ExitCode, pod.Status.Phase)
}

// made is any Pod: its UID names its cgroups from the start.
func made(*corev1.Pod) bool {
	return true
}

func ended(pod *corev1.Pod) bool {
	return pod.Status.Phase == corev1.PodSucceeded || pod.Status.Phase == corev1.PodFailed
}

func running(pod *corev1.Pod) bool {
	return len(pod.Status.ContainerStatuses) > 0 && pod.Status.ContainerStatuses[0].State.Running != nil
}

// logs is a Pod's log, with the runtime's times where asked.
func (c *cluster) logs(t *testing.T, pod string, timestamps bool) string {
	t.Helper()
	output, err := c.client.CoreV1().Pods(c.namespace).GetLogs(pod, &corev1.PodLogOptions{Timestamps: timestamps}).
		DoRaw(context.Background())
	if err != nil {
		t.Fatalf("the log of %s: %v", pod, err)
	}
	return string(output)
}

// mostLines is the step of the Pods' memramps that got furthest: the most
// lines that one of them printed.
func (c *cluster) mostLines(t *testing.T, pods ...string) int {
	t.Helper()
	lines := 0
	for _, pod := range pods {
		lines = max(lines, lab.CountLines(c.logs(t, pod, false)))
	}
	return lines
}

// loggedToItsEnd follows the log of a Pod's running container from now on,
// and gives all that the container printed once it ends: the kubelet may
// remove a dead container, and its log with it, as soon as another one
// of the Pod's has ended.
func (c *cluster) loggedToItsEnd(t *testing.T, pod string) <-chan string {
	t.Helper()
	stream, err := c.client.CoreV1().Pods(c.namespace).GetLogs(pod, &corev1.PodLogOptions{Follow: true}).
		Stream(context.Background())
	if err != nil {
		t.Fatalf("following the log of %s: %v", pod, err)
	}
	printed := make(chan string, 1)
	go func() {
		defer stream.Close()
		all, err := io.ReadAll(stream)
		if err != nil {
			t.Errorf("following the log of %s: %v", pod, err)
		}
		printed <- string(all)
	}()
	return printed
}

// announcedUpTo is the lines that memramp prints up to the given step.
func announcedUpTo(step int) string {
	var lines strings.Builder
	for index := 1; index <= step; index++ {
		fmt.Fprintf(&lines, "Allocating %d00Mb memory\n", index)
	}
	return lines.String()
}

// processOf waits for the memramp process of a Pod to run, and gives it: it
// is found in the cgroups of the Pod's containers, which bear the Pod's UID
// (under a QoS class's slice, or not for a Guaranteed Pod).
// A lessonsPod is the one Pod of a lesson on the release image, as its
// memramp runs: its memramp, that memramp's cgroup, and its container's
// memory request and limit.
type lessonsPod struct {
	process        lab.Memramp
	cgroup         string
	request, limit resource.Quantity
}

// startLessonsPod follows a lesson's first commands with the release image
// in the node's registry, and finds its Pod, of the instance given, and its
// memramp.
func (c *cluster) startLessonsPod(t *testing.T, walkthrough walkthrough, instance string) lessonsPod {
	t.Helper()
	push(t, releaseImage(t))
	c.follow(t, walkthrough.first)
	pod := c.waitForPod(t, "app.kubernetes.io/instance="+instance, podBound, "made", made)
	process := processOf(t, pod)
	resources := pod.Spec.Containers[0].Resources
	return lessonsPod{process, lab.CgroupOf(t, process.PID), resources.Requests[corev1.ResourceMemory],
		resources.Limits[corev1.ResourceMemory]}
}

func processOf(t *testing.T, pod *corev1.Pod) lab.Memramp {
	t.Helper()
	var found lab.Memramp
	if !lab.Eventually(podBound, func() bool {
		var running bool
		found, running = memrampOf(pod)
		return running
	}) {
		t.Fatalf("no memramp process of the Pod %s within %v", pod.Name, podBound)
	}
	return found
}

// memrampOf is the memramp process of one of a Pod's containers, if one
// runs now.
func memrampOf(pod *corev1.Pod) (lab.Memramp, bool) {
	uid := strings.ReplaceAll(string(pod.UID), "-", "_")
	for _, pattern := range []string{"/sys/fs/cgroup/kubepods.slice/kubepods*-pod" + uid + ".slice",
		"/sys/fs/cgroup/kubepods.slice/*/kubepods*-pod" + uid + ".slice"} {
		scopes, _ := filepath.Glob(pattern + "/cri-containerd-*.scope/cgroup.procs")
		for _, procs := range scopes {
			text, _ := os.ReadFile(procs)
			for line := range strings.Lines(string(text)) {
				pid, err := strconv.Atoi(strings.TrimSpace(line))
				comm, _ := os.ReadFile(fmt.Sprintf("/proc/%d/comm", pid))
				if err == nil && strings.TrimSpace(string(comm)) == "memramp" {
					return lab.Memramp{PID: pid}, true
				}
			}
		}
	}
	return lab.Memramp{}, false
}

func firstLine(path string) string {
	text, _ := os.ReadFile(path)
	line, _, _ := strings.Cut(string(text), "\n")
	return strings.TrimSpace(line)
}

// facts are what the kernel shows of a Pod's memramp while it runs, as
// "name value": its container's and its Pod's limits, its CPU quota, its
// OOM score, the one OOM kill for the whole container, and its security
// context.
func facts(t *testing.T, process lab.Memramp) map[string]string {
	cgroup := lab.CgroupOf(t, process.PID)
	seen := map[string]string{
		"memory.max":       firstLine(filepath.Join(cgroup, "memory.max")),
		"pod memory.max":   firstLine(filepath.Join(filepath.Dir(cgroup), "memory.max")),
		"cpu.max":          firstLine(filepath.Join(cgroup, "cpu.max")),
		"memory.oom.group": firstLine(filepath.Join(cgroup, "memory.oom.group")),
		"oom_score_adj":    firstLine(fmt.Sprintf("/proc/%d/oom_score_adj", process.PID)),
	}
	status, err := os.Open(fmt.Sprintf("/proc/%d/status", process.PID))
	if err != nil {
		t.Fatalf("the status of process %d: %v", process.PID, err)
	}
	defer status.Close()
	scanner := bufio.NewScanner(status)
	for scanner.Scan() {
		key, value, _ := strings.Cut(scanner.Text(), ":")
		switch key {
		case "Uid", "Gid", "CapEff", "NoNewPrivs", "Seccomp":
			seen[key] = strings.Join(strings.Fields(value), " ")
		}
	}
	return seen
}

// recipeFacts is what the kubelet sets for a recipe's container and its Pod,
// from what the recipe asks (the lab's recipes.tsv): memory.max its memory
// limit, cpu.max its CPU quota of each 100000 µs period ("max" without one),
// and, for a Guaranteed Pod, the kubelet's oom_score_adj of -997; and what
// every recipe's container gets: user and group 65534, no capabilities, no
// new privileges, the runtime's default seccomp filter, and one OOM kill for
// the whole container.
func recipeFacts(t *testing.T, recipe string, qos corev1.PodQOSClass) map[string]string {
	memory := lab.Value(t, "recipes.tsv", recipe, "memory_limit")
	quota := "max"
	if millicores := lab.Value(t, "recipes.tsv", recipe, "cpu_limit_millicores"); millicores != "-" {
		cores, err := strconv.Atoi(millicores)
		if err != nil {
			t.Fatalf("recipes.tsv's CPU limit of %s is '%s'", recipe, millicores)
		}
		quota = strconv.Itoa(cores * 100)
	}
	wanted := map[string]string{
		"memory.max": memory, "pod memory.max": memory, "cpu.max": quota + " 100000",
		"Uid": "65534 65534 65534 65534", "Gid": "65534 65534 65534 65534", "CapEff": "0000000000000000",
		"NoNewPrivs": "1", "Seccomp": "2", "memory.oom.group": "1",
	}
	if qos == corev1.PodQOSGuaranteed {
		wanted["oom_score_adj"] = "-997"
	}
	return wanted
}

// factsAre holds the facts seen of a Pod's memramp to its recipe's, and its
// Pod to the QoS class.
func factsAre(t *testing.T, pod *corev1.Pod, seen map[string]string, recipe string, qos corev1.PodQOSClass) {
	t.Helper()
	var shown []string
	for _, name := range []string{"memory.max", "pod memory.max", "cpu.max", "memory.oom.group", "oom_score_adj", "Uid",
		"Gid", "CapEff", "NoNewPrivs", "Seccomp"} {
		shown = append(shown, name+" "+seen[name])
	}
	lab.Report("cluster: %s: QoS class %s; %s", pod.Name, pod.Status.QOSClass, strings.Join(shown, "; "))
	if pod.Status.QOSClass != qos {
		t.Errorf("%s is %s, not %s", pod.Name, pod.Status.QOSClass, qos)
	}
	for name, value := range recipeFacts(t, recipe, qos) {
		if seen[name] != value {
			t.Errorf("%s: %s is '%s', not '%s'", pod.Name, name, seen[name], value)
		}
	}
}

// charges are this guest's column of the lab's charges, each step's in bytes.
func charges(t *testing.T) []int64 {
	var steps []int64
	for line := range strings.Lines(lab.Expect(t, append([]string{"charges"}, chargedColumn(t)...)...)) {
		fields := strings.Fields(line)
		charge, err := strconv.ParseInt(fields[len(fields)-1], 10, 64)
		if err != nil {
			t.Fatalf("lab_expect charges gave '%s'", line)
		}
		steps = append(steps, charge)
	}
	return steps
}

// An ending is how the lab's charges end Pods that grow side by side under
// bytes they share, as lab_expect gives it: the step during which they pass
// them, and the earliest and the latest step that a reading a spread from
// each charge allows (0: none, the ramp completes), and the ending in words.
type ending struct {
	step, earliest, latest int
	words                  string
}

// endingOf asks lab_expect how the charges of a column end pods Pods under
// bytes, with readings a spread from each charge.
func endingOf(t *testing.T, column []string, pods int, bytes, spread int64) ending {
	t.Helper()
	arguments := slices.Concat([]string{"pods"}, column,
		[]string{strconv.Itoa(pods), strconv.FormatInt(bytes, 10), strconv.FormatInt(spread, 10)})
	given := lab.Expect(t, arguments...)
	cells := strings.SplitN(given, "\t", 4)
	var found ending
	var err error
	if len(cells) == 4 {
		found.words = cells[3]
		_, err = fmt.Sscan(strings.Join(cells[:3], " "), &found.step, &found.earliest, &found.latest)
	}
	if len(cells) != 4 || err != nil {
		t.Fatalf("lab_expect %s gave '%s'", strings.Join(arguments, " "), given)
	}
	return found
}

// endingHere is how the lab's charges for this guest end pods Pods under
// bytes.
func endingHere(t *testing.T, pods int, bytes int64) ending {
	t.Helper()
	return endingOf(t, chargedColumn(t), pods, bytes, spreadBytes(t))
}

// allowsKill is whether a run killed after its lines ended during a step
// that the charges allow.
func (e ending) allowsKill(lines int) bool {
	return e.earliest != 0 && lines >= e.earliest && (e.latest == 0 || lines <= e.latest)
}

// allowsCompletion is whether the charges allow the run the whole ramp.
func (e ending) allowsCompletion() bool {
	return e.latest == 0
}

// chargedColumn is this guest's column of the lab's charges: its kernel's
// series ("6.12"), its architecture and cgroup v2.
func chargedColumn(t *testing.T) []string {
	release := strings.Split(lab.Output(t, "uname", "-r"), ".")
	return []string{release[0] + "." + release[1], lab.Output(t, "dpkg", "--print-architecture"), "v2"}
}

func mib(bytes int64) string {
	return fmt.Sprintf("%.2f", float64(bytes)/1048576)
}
