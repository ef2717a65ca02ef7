package e2e

import (
	"context"
	"os/exec"
	"strings"
	"testing"

	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"

	"memramp.lab/guest/lab"
)

// The node runs the release that the lab's module pins, API server and
// kubelet alike.
func TestNode(t *testing.T) {
	c := newCluster(t)
	wanted := lab.Setting(t, "kubernetes_version")
	server, err := c.client.Discovery().ServerVersion()
	if err != nil {
		t.Fatalf("the API server's version: %v", err)
	}
	node, err := c.client.CoreV1().Nodes().Get(context.Background(), nodeName, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the node %s: %v", nodeName, err)
	}
	etcd := strings.Fields(lab.Output(t, "etcd", "--version"))
	lab.Report("cluster: server %s, kubelet %s, %s, etcd %s", server.GitVersion, node.Status.NodeInfo.KubeletVersion,
		node.Status.NodeInfo.ContainerRuntimeVersion, etcd[2])
	c.shown(t, "version")
	c.shown(t, "get", "nodes", "-o", "wide")
	if server.GitVersion != wanted || node.Status.NodeInfo.KubeletVersion != wanted {
		t.Errorf("the cluster runs %s and %s, not %s", server.GitVersion, node.Status.NodeInfo.KubeletVersion, wanted)
	}
}

// memramp's images go to the registry on the loopback as a user pushes them
// to a registry of theirs, with the command of the lab's data, and the
// registry then holds them, every platform of the archive.
func TestRegistry(t *testing.T) {
	lab.Report("versions: %s, runc %s", runtimeName(t), strings.Fields(lab.Output(t, "runc", "--version"))[2])
	for _, pushed := range []image{releaseImage(t), shortPauseImage(t)} {
		inRegistry := push(t, pushed)
		lab.Report("cluster: %s", strings.Join(pushCommand(t, pushed), " "))
		manifest, err := exec.Command("skopeo", "inspect", "--raw", "--tls-verify=false", "docker://"+inRegistry).Output()
		if err != nil {
			t.Errorf("the registry does not give %s: %v", inRegistry, err)
			continue
		}
		lab.Report("cluster: the registry gives %s: %d bytes of manifest", inRegistry, len(manifest))
	}
}
