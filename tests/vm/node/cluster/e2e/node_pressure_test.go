package e2e

import (
	"testing"

	"memramp.lab/guest/lab"
)

// The lessons of the small node's memory, one after another on the one
// node, each in a namespace of its own that goes with its Pods before the
// next begins, and each on a node out of memory pressure: the scheduler
// leaves a Pod Pending once the requests fill the node, the kubelet evicts
// once the working sets pass its threshold, and the kernel's OOM killer
// acts once the kubelet evicts no more.
func TestNodePressure(t *testing.T) {
	lab.Cases(t, 3)
	push(t, releaseImage(t))
	for _, lesson := range []struct {
		name  string
		judge func(*testing.T, *cluster, walkthrough)
	}{
		{"scheduling", scheduledUpToTheRequests},
		{"eviction", evictedUnderPressure},
		{"kernel-oom", killedByTheKernel},
	} {
		t.Run(lesson.name, func(t *testing.T) {
			page := readLesson(t, lesson.name)
			lesson.judge(t, newCluster(t), page)
		})
	}
}
