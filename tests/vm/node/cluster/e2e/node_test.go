package e2e

import (
	"bytes"
	"cmp"
	"context"
	"encoding/json"
	"os/exec"
	"path/filepath"
	"slices"
	"strings"
	"testing"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"

	"memramp.lab/guest/lab"
)

// The node runs the release that the lab's module pins, API server and
// kubelet alike, on the containerd that the lab built from its module; or,
// where the boot asks for them, an older release still supported, or
// Debian's containerd; and where it asks for kubeadm, kubeadm made its
// control plane.
func TestNode(t *testing.T) {
	c := newCluster(t)
	wanted, wantedRuntime := kubernetesVersion(t), wantedContainerd(t)
	server, err := c.client.Discovery().ServerVersion()
	if err != nil {
		t.Fatalf("the API server's version: %v", err)
	}
	node, err := c.client.CoreV1().Nodes().Get(context.Background(), nodeName, metav1.GetOptions{})
	if err != nil {
		t.Fatalf("the node %s: %v", nodeName, err)
	}
	controlPlane := "units"
	if madeByKubeadm() {
		c.kubeadmMadeTheControlPlane(t)
		controlPlane = "kubeadm"
	}
	etcd := c.etcdVersion(t)
	lab.Report("cluster: server %s, kubelet %s, %s, etcd %s, the control plane as %s", server.GitVersion,
		node.Status.NodeInfo.KubeletVersion, node.Status.NodeInfo.ContainerRuntimeVersion, etcd, controlPlane)
	lab.Fact("cluster", map[string]any{"server": server.GitVersion, "kubelet": node.Status.NodeInfo.KubeletVersion,
		"runtime": node.Status.NodeInfo.ContainerRuntimeVersion, "etcd": etcd, "control_plane": controlPlane})
	c.shown(t, "version")
	c.shown(t, "get", "nodes", "-o", "wide")
	if server.GitVersion != wanted || node.Status.NodeInfo.KubeletVersion != wanted {
		t.Errorf("the cluster runs %s and %s, not %s", server.GitVersion, node.Status.NodeInfo.KubeletVersion, wanted)
	}
	if runtime := runtimeVersion(t); runtime != wantedRuntime {
		t.Errorf("the node's runtime is containerd %s (the kubelet reports %s), not %s", runtime,
			node.Status.NodeInfo.ContainerRuntimeVersion, wantedRuntime)
	}
}

// kubeadmMadeTheControlPlane holds a node that kubeadm made to what kubeadm
// makes: each component of the control plane a static Pod of the node, from
// the kubelet's manifests, Ready; and kube-proxy's DaemonSet and CoreDNS's
// Deployment, which kubeadm installs, each with a Pod Ready. CoreDNS is
// Ready only once it has read the API through the kubernetes Service,
// whose address only kube-proxy's rules carry.
func (c *cluster) kubeadmMadeTheControlPlane(t *testing.T) {
	t.Helper()
	for _, component := range []string{"etcd", "kube-apiserver", "kube-controller-manager", "kube-scheduler"} {
		pod := c.systemPodReady(t, "component="+component)
		if source := pod.Annotations["kubernetes.io/config.source"]; source != "file" {
			t.Errorf("%s is not a static Pod of the kubelet's manifests: its source is %q", pod.Name, source)
		}
	}
	for _, addOn := range []string{"k8s-app=kube-proxy", "k8s-app=kube-dns"} {
		c.systemPodReady(t, addOn)
	}
	c.shown(t, "get", "pods", "--namespace", "kube-system", "-o", "wide")
}

// systemPodReady is the first Pod of kube-system of a label selector to be
// Ready, within the bound of a Pod's start.
func (c *cluster) systemPodReady(t *testing.T, selector string) *corev1.Pod {
	t.Helper()
	return c.waitForPodIn(t, metav1.NamespaceSystem, selector, podBound, "in kube-system Ready", ready)
}

func madeByKubeadm() bool {
	return slices.ContainsFunc(lab.BootOption("setup"), lab.MadeByKubeadm)
}

// etcdVersion is the version of the node's etcd, as it gives it: the static
// Pod's on a node that kubeadm made, the guest's package's on another.
func (c *cluster) etcdVersion(t *testing.T) string {
	var said string
	if madeByKubeadm() {
		said = c.kubectl(t, "exec", "--namespace", metav1.NamespaceSystem, "etcd-"+nodeName, "--", "etcd", "--version")
	} else {
		said = lab.Output(t, "etcd", "--version")
	}
	if fields := strings.Fields(said); len(fields) > 2 {
		return fields[2]
	}
	t.Fatalf("etcd --version said %q", said)
	return ""
}

// wantedContainerd is the version of containerd that the boot's setup asks
// for, as runtimeVersion gives it.
func wantedContainerd(t *testing.T) string {
	if slices.Contains(lab.BootOption("setup"), lab.DebianContainerdNode) {
		packaged := lab.Output(t, "dpkg-query", "--show", "--showformat=${Version}", "containerd")
		return strings.SplitN(packaged, "~", 2)[0]
	}
	return strings.TrimPrefix(lab.Setting(t, "containerd_version"), "v")
}

// memramp's images go to the registry on the loopback as a user pushes them
// to a registry of theirs, with the command of the lab's data, and the
// registry then gives each for every platform of its archive.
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
		archived, err := exec.Command("skopeo", "inspect", "--raw", "oci-archive:"+filepath.Join(lab.Disk, pushed.archive)).Output()
		if err != nil {
			t.Fatalf("the archive %s: %v", pushed.archive, err)
		}
		// skopeo copies an index and its manifests as they are: the
		// registry's is the archive's, to the byte, and it gives each
		// platform's manifest that the index lists.
		if !bytes.Equal(manifest, archived) {
			t.Errorf("the registry's manifest of %s is not the archive %s's: %s against %s", inRegistry, pushed.archive,
				manifest, archived)
		}
		var platforms []string
		name := inRegistry[:strings.LastIndex(inRegistry, ":")]
		for _, listed := range manifestsOf(t, manifest) {
			if err := exec.Command("skopeo", "inspect", "--raw", "--tls-verify=false", "docker://"+name+"@"+listed.Digest).Run(); err != nil {
				t.Errorf("the registry does not give %s's manifest for %s, %s: %v", inRegistry, listed.platform(),
					listed.Digest, err)
			}
			platforms = append(platforms, listed.platform())
		}
		lab.Report("cluster: the registry gives %s: %d bytes of manifest, for %s", inRegistry, len(manifest),
			cmp.Or(strings.Join(platforms, ", "), "one image"))
	}
}

// A manifest that an image index lists.
type listedManifest struct {
	Digest   string `json:"digest"`
	Platform struct {
		OS           string `json:"os"`
		Architecture string `json:"architecture"`
		Variant      string `json:"variant"`
	} `json:"platform"`
}

func (m listedManifest) platform() string {
	return strings.TrimSuffix(m.Platform.OS+"/"+m.Platform.Architecture+"/"+m.Platform.Variant, "/")
}

// manifestsOf are the manifests that an image index lists, none for the
// manifest of one image.
func manifestsOf(t *testing.T, raw []byte) []listedManifest {
	var index struct {
		Manifests []listedManifest `json:"manifests"`
	}
	if err := json.Unmarshal(raw, &index); err != nil {
		t.Fatalf("a manifest that does not parse: %v: %s", err, raw)
	}
	return index.Manifests
}
