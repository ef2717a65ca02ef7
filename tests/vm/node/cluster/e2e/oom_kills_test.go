package e2e

import (
	"context"
	"fmt"
	"regexp"
	"strings"
	"sync"
	"testing"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/apimachinery/pkg/watch"
	"k8s.io/client-go/tools/cache"
	watchtools "k8s.io/client-go/tools/watch"

	"memramp.lab/guest/lab"
)

// containerEnds are the ends that the kubelet reported of the containers of
// a test's namespace, by container ID ("" for one it never reported ended),
// as a watch of its Pods saw them.
type containerEnds struct {
	mutex sync.Mutex
	ends  map[string]string
}

// recordEnds watches the namespace's Pods until the test's cleanups, and at
// the end of them counts the kernel's OOM kills of the namespace's
// containers by what the kubelet reported of each: the kernel logs every
// kill it makes with the cgroup of the container it killed in, where the
// kubelet gives reason OOMKilled for a kill containerd saw and Error, exit
// code 137, where the task's exit came before containerd read the kill.
func (c *cluster) recordEnds(t *testing.T) {
	seen := &containerEnds{ends: map[string]string{}}
	ctx, stop := context.WithCancel(context.Background())
	watched := cache.NewListWatchFromClient(c.client.CoreV1().RESTClient(), "pods", c.namespace, fields.Everything())
	done := make(chan struct{})
	go func() {
		defer close(done)
		watchtools.UntilWithSync(ctx, watched, &corev1.Pod{}, nil, func(event watch.Event) (bool, error) {
			if pod, ok := event.Object.(*corev1.Pod); ok {
				seen.record(pod)
			}
			return false, nil
		})
	}()
	t.Cleanup(func() {
		stop()
		<-done
		counts := oomKillEnds(lab.Output(t, "dmesg"), seen.snapshot())
		if counts["kills"] == 0 {
			return
		}
		lab.Report("cluster: the kernel's OOM kills of %s's containers: %d; the kubelet reported OOMKilled for %d, "+
			"Error 137 for %d, another end for %d, no end for %d", c.namespace, counts["kills"], counts["OOMKilled"],
			counts["Error"], counts["other"], counts["unreported"])
		fact := map[string]any{"test": t.Name(), "runtime": runtimeVersion(t)}
		for what, count := range counts {
			fact[what] = count
		}
		lab.Fact("oom-kills", fact)
	})
}

// record takes the ends that a Pod's status gives, its containers' and
// their last ones.
func (e *containerEnds) record(pod *corev1.Pod) {
	e.mutex.Lock()
	defer e.mutex.Unlock()
	for _, status := range append(pod.Status.InitContainerStatuses, pod.Status.ContainerStatuses...) {
		if last := status.LastTerminationState.Terminated; last != nil && last.ContainerID != "" {
			e.ends[bareContainerID(last.ContainerID)] = fmt.Sprintf("%s %d", last.Reason, last.ExitCode)
		}
		if status.ContainerID == "" {
			continue
		}
		id := bareContainerID(status.ContainerID)
		if end := status.State.Terminated; end != nil {
			e.ends[id] = fmt.Sprintf("%s %d", end.Reason, end.ExitCode)
		} else if _, known := e.ends[id]; !known {
			e.ends[id] = ""
		}
	}
}

func (e *containerEnds) snapshot() map[string]string {
	e.mutex.Lock()
	defer e.mutex.Unlock()
	ends := make(map[string]string, len(e.ends))
	for id, end := range e.ends {
		ends[id] = end
	}
	return ends
}

// bareContainerID is a container's ID as the kubelet gives it
// ("containerd://ID"), without its runtime's name: containerd's own.
func bareContainerID(status string) string {
	return strings.TrimPrefix(status, "containerd://")
}

// The kernel's line of an OOM kill, with the cgroup of the task it killed.
var oomKillLine = regexp.MustCompile(`oom-kill:.*task_memcg=\S*/cri-containerd-([0-9a-f]+)\.scope,`)

// oomKillEnds counts the OOM kills that the kernel's log holds of the
// containers given, by the end that the kubelet reported of each.
func oomKillEnds(kernelLog string, ends map[string]string) map[string]int {
	counts := map[string]int{"kills": 0, "OOMKilled": 0, "Error": 0, "other": 0, "unreported": 0}
	for line := range strings.Lines(kernelLog) {
		match := oomKillLine.FindStringSubmatch(line)
		if match == nil {
			continue
		}
		end, ours := ends[match[1]]
		if !ours {
			continue
		}
		counts["kills"]++
		switch end {
		case "OOMKilled 137":
			counts["OOMKilled"]++
		case "Error 137":
			counts["Error"]++
		case "":
			counts["unreported"]++
		default:
			counts["other"]++
		}
	}
	return counts
}
