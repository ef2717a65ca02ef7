// What the kubelet does for a Pod, step by step, each step named after the
// kubelet behaviour it stands for.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	runtime "k8s.io/cri-api/pkg/apis/runtime/v1"
)

const (
	namespace            = "default"
	podLogsRootDirectory = "/var/log/pods"
	// The kubelet's default CFS period.
	cpuPeriod             = 100000
	guaranteedOOMScoreAdj = -997
	bestEffortOOMScoreAdj = 1000
)

type kubelet struct {
	runtime        runtime.RuntimeServiceClient
	images         runtime.ImageServiceClient
	memoryCapacity int64
}

// One run of the template: its name, and the memory limit it is given in
// place of the container's own (0: the template's).
type podRun struct {
	name        string
	memoryLimit int64
}

// prepare stands for the kubelet's start: it reads the node's memory, as
// cAdvisor's machine info does, and makes the QoS classes' cgroups, with
// node allocatable enforced on kubepods.slice as the kubelet does by
// default: with nothing reserved, the node's whole memory.
func (k *kubelet) prepare() error {
	capacity, err := memTotal()
	if err != nil {
		return err
	}
	k.memoryCapacity = capacity
	if err := startSlice("kubepods.slice", capacity); err != nil {
		return err
	}
	for _, slice := range []string{"kubepods-burstable.slice", "kubepods-besteffort.slice"} {
		if err := startSlice(slice, 0); err != nil {
			return err
		}
	}
	return nil
}

// syncPod stands for the kubelet's SyncPod for a new Pod, and its deletion.
func (k *kubelet) syncPod(template *podTemplate, run *podRun, stopAfter int, timeout time.Duration) error {
	ctx := context.Background()
	began := time.Now()
	spec := template.Spec.Containers[0]
	wanted, err := spec.resources()
	if err != nil {
		return err
	}
	if run.memoryLimit > 0 {
		wanted.memoryLimit = run.memoryLimit
		if wanted.memoryRequest > wanted.memoryLimit {
			wanted.memoryRequest = wanted.memoryLimit
		}
	}
	qos := podQOSClass(wanted)
	uid := newPodUID()

	slice, err := k.ensurePodCgroup(qos, uid, wanted)
	if err != nil {
		return err
	}
	defer stopUnit(slice)
	imageRef, err := k.ensureImageExists(ctx, spec.Image)
	if err != nil {
		return err
	}
	sandboxConfig := k.generatePodSandboxConfig(template, run.name, uid, slice, wanted)
	sandbox, err := k.runtime.RunPodSandbox(ctx, &runtime.RunPodSandboxRequest{Config: sandboxConfig})
	if err != nil {
		return fmt.Errorf("RunPodSandbox: %w", err)
	}
	defer k.killPodSandbox(sandbox.PodSandboxId)

	containerConfig := k.generateContainerConfig(spec, template, run.name, uid, imageRef, qos, wanted)
	created, err := k.runtime.CreateContainer(ctx, &runtime.CreateContainerRequest{
		PodSandboxId: sandbox.PodSandboxId, Config: containerConfig, SandboxConfig: sandboxConfig})
	if err != nil {
		return fmt.Errorf("CreateContainer: %w", err)
	}
	defer k.runtime.RemoveContainer(ctx, &runtime.RemoveContainerRequest{ContainerId: created.ContainerId})
	if _, err := k.runtime.StartContainer(ctx, &runtime.StartContainerRequest{ContainerId: created.ContainerId}); err != nil {
		return fmt.Errorf("StartContainer: %w", err)
	}
	report(run.name, "%s Pod, cgroup %s, container %s started", qos, slice, created.ContainerId[:12])

	logPath := filepath.Join(sandboxConfig.LogDirectory, containerConfig.LogPath)
	return k.watchContainer(ctx, run.name, created.ContainerId, logPath, stopAfter, template.Spec.gracePeriod(),
		began, timeout)
}

// ensurePodCgroup stands for the pod container manager: a slice of the
// Pod's own under its QoS class's, which holds the Pod to the sum of its
// containers' memory limits.
func (k *kubelet) ensurePodCgroup(qos qosClass, uid string, wanted containerResources) (string, error) {
	parent := "kubepods"
	if qos != guaranteed {
		parent += "-" + strings.ToLower(string(qos))
	}
	// systemd takes a dash for a step down the tree of slices.
	slice := parent + "-pod" + strings.ReplaceAll(uid, "-", "_") + ".slice"
	return slice, startSlice(slice, wanted.memoryLimit)
}

// ensureImageExists stands for the image manager under IfNotPresent: the
// image must be on the node already.
func (k *kubelet) ensureImageExists(ctx context.Context, image string) (string, error) {
	status, err := k.images.ImageStatus(ctx, &runtime.ImageStatusRequest{Image: &runtime.ImageSpec{Image: image}})
	if err != nil {
		return "", fmt.Errorf("ImageStatus: %w", err)
	}
	if status.Image == nil {
		return "", fmt.Errorf("the image %s is not on the node, and the lab pulls nothing", image)
	}
	return status.Image.Id, nil
}

// generatePodSandboxConfig, with the node's network: no CNI plugin is needed.
func (k *kubelet) generatePodSandboxConfig(template *podTemplate, name, uid, slice string,
	wanted containerResources) *runtime.PodSandboxConfig {
	labels := map[string]string{}
	for key, value := range template.Metadata.Labels {
		labels[key] = value
	}
	labels["io.kubernetes.pod.name"] = name
	labels["io.kubernetes.pod.namespace"] = namespace
	labels["io.kubernetes.pod.uid"] = uid
	// A Pod on the node's network keeps the node's hostname: the kubelet sets none.
	return &runtime.PodSandboxConfig{
		Metadata:     &runtime.PodSandboxMetadata{Name: name, Namespace: namespace, Uid: uid},
		LogDirectory: filepath.Join(podLogsRootDirectory, namespace+"_"+name+"_"+uid),
		Labels:       labels,
		Annotations:  map[string]string{"kubernetes.io/config.source": "api"},
		Linux: &runtime.LinuxPodSandboxConfig{
			CgroupParent: slice,
			SecurityContext: &runtime.LinuxSandboxSecurityContext{
				NamespaceOptions: &runtime.NamespaceOption{Network: runtime.NamespaceMode_NODE,
					Pid: runtime.NamespaceMode_CONTAINER, Ipc: runtime.NamespaceMode_POD},
				Seccomp: &runtime.SecurityProfile{ProfileType: runtime.SecurityProfile_Unconfined},
			},
			Resources: k.calculateLinuxResources(wanted, 0),
		},
	}
}

// generateContainerConfig, with the container's resources and security
// context as the kubelet translates them. The kubelet also mounts a
// termination-log file and the Pod's hosts file, which memramp never reads.
func (k *kubelet) generateContainerConfig(spec container, template *podTemplate, podName, uid, imageRef string,
	qos qosClass, wanted containerResources) *runtime.ContainerConfig {
	return &runtime.ContainerConfig{
		Metadata: &runtime.ContainerMetadata{Name: spec.Name},
		Image:    &runtime.ImageSpec{Image: imageRef, UserSpecifiedImage: spec.Image},
		Labels: map[string]string{
			"io.kubernetes.container.name": spec.Name, "io.kubernetes.pod.name": podName,
			"io.kubernetes.pod.namespace": namespace, "io.kubernetes.pod.uid": uid,
		},
		Annotations: map[string]string{
			"io.kubernetes.container.restartCount":     "0",
			"io.kubernetes.pod.terminationGracePeriod": strconv.FormatInt(template.Spec.gracePeriod(), 10),
		},
		LogPath: filepath.Join(spec.Name, "0.log"),
		Linux: &runtime.LinuxContainerConfig{
			Resources:       k.calculateLinuxResources(wanted, k.containerOOMScoreAdjust(qos, wanted)),
			SecurityContext: determineEffectiveSecurityContext(spec.SecurityContext),
		},
	}
}

// calculateLinuxResources: the CPU request as shares, the CPU limit as a
// quota of the CFS period, the memory limit; and, on cgroup v2, one OOM
// kill for the whole container (memory.oom.group), unless the kubelet's
// singleProcessOOMKill asks otherwise.
func (k *kubelet) calculateLinuxResources(wanted containerResources, oomScoreAdj int64) *runtime.LinuxContainerResources {
	resources := &runtime.LinuxContainerResources{
		CpuShares:          milliCPUToShares(wanted.cpuRequest),
		MemoryLimitInBytes: wanted.memoryLimit,
		OomScoreAdj:        oomScoreAdj,
		Unified:            map[string]string{"memory.oom.group": "1"},
	}
	if wanted.cpuLimit > 0 {
		resources.CpuPeriod = cpuPeriod
		resources.CpuQuota = milliCPUToQuota(wanted.cpuLimit, cpuPeriod)
	}
	return resources
}

func milliCPUToShares(milliCPU int64) int64 {
	const minShares, maxShares = 2, 262144
	shares := milliCPU * 1024 / 1000
	return min(max(shares, minShares), maxShares)
}

func milliCPUToQuota(milliCPU, period int64) int64 {
	const minQuotaPeriod = 1000
	return max(milliCPU*period/1000, minQuotaPeriod)
}

// containerOOMScoreAdjust: Guaranteed Pods are among the last the OOM
// killer takes, BestEffort ones the first, and Burstable ones in between,
// by their share of the node's memory.
func (k *kubelet) containerOOMScoreAdjust(qos qosClass, wanted containerResources) int64 {
	switch qos {
	case guaranteed:
		return guaranteedOOMScoreAdj
	case bestEffort:
		return bestEffortOOMScoreAdj
	}
	adjust := 1000 - 1000*wanted.memoryRequest/k.memoryCapacity
	if adjust < 1000+guaranteedOOMScoreAdj {
		return 1000 + guaranteedOOMScoreAdj
	}
	if adjust == bestEffortOOMScoreAdj {
		return adjust - 1
	}
	return adjust
}

// The kubelet's defaults for the paths of /proc and /sys that a container
// may not see, or only read.
var (
	defaultMaskedPaths = []string{"/proc/asound", "/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
		"/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi", "/sys/firmware",
		"/sys/devices/virtual/powercap"}
	defaultReadonlyPaths = []string{"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}
)

// determineEffectiveSecurityContext, as the container's securityContext asks.
func determineEffectiveSecurityContext(asked securityContext) *runtime.LinuxContainerSecurityContext {
	context := &runtime.LinuxContainerSecurityContext{
		Capabilities: &runtime.Capability{DropCapabilities: asked.Capabilities.Drop},
		NamespaceOptions: &runtime.NamespaceOption{Network: runtime.NamespaceMode_NODE,
			Pid: runtime.NamespaceMode_CONTAINER, Ipc: runtime.NamespaceMode_POD},
		ReadonlyRootfs: asked.ReadOnlyRootFilesystem != nil && *asked.ReadOnlyRootFilesystem,
		NoNewPrivs:     asked.AllowPrivilegeEscalation != nil && !*asked.AllowPrivilegeEscalation,
		MaskedPaths:    defaultMaskedPaths,
		ReadonlyPaths:  defaultReadonlyPaths,
		Seccomp:        &runtime.SecurityProfile{ProfileType: runtime.SecurityProfile_Unconfined},
	}
	if asked.RunAsUser != nil {
		context.RunAsUser = &runtime.Int64Value{Value: *asked.RunAsUser}
	}
	if asked.RunAsGroup != nil {
		context.RunAsGroup = &runtime.Int64Value{Value: *asked.RunAsGroup}
	}
	if asked.SeccompProfile.Type == "RuntimeDefault" {
		context.Seccomp.ProfileType = runtime.SecurityProfile_RuntimeDefault
	}
	return context
}

// watchContainer stands for the pod lifecycle event generator's relisting
// and `kubectl logs`: it follows the container's status and its log, samples
// its cgroup and the Pod's at each step while memramp sleeps, stops the
// container with the Pod's grace period when asked, and reports how it
// ended. Each line's time is counted from the start of the Pod's sync.
func (k *kubelet) watchContainer(ctx context.Context, pod, id, logPath string, stopAfter int, grace int64,
	started time.Time, timeout time.Duration) error {
	log := &criLog{path: logPath}
	var steps stepSamples
	pid := k.containerPID(ctx, id)
	report(pod, "%s", describeContainer(pid))
	var stopped time.Time
	for {
		for _, line := range log.newLines() {
			steps.next(pod)
			report(pod, "line %d after %.2f s: %s", steps.count, time.Since(started).Seconds(), line)
		}
		status, err := k.runtime.ContainerStatus(ctx, &runtime.ContainerStatusRequest{ContainerId: id})
		if err != nil {
			return fmt.Errorf("ContainerStatus: %w", err)
		}
		if status.Status.State == runtime.ContainerState_CONTAINER_EXITED {
			for _, line := range log.newLines() {
				steps.next(pod)
				report(pod, "line %d: %s", steps.count, line)
			}
			steps.end(pod)
			ended := time.Unix(0, status.Status.FinishedAt)
			stop := ""
			if !stopped.IsZero() {
				stop = fmt.Sprintf(", %.2f s after StopContainer", ended.Sub(stopped).Seconds())
			}
			report(pod, "result lines=%d exit=%d reason=%s%s", steps.count, status.Status.ExitCode,
				status.Status.Reason, stop)
			return nil
		}
		steps.sample(pid)
		if stopped.IsZero() && stopAfter > 0 && steps.count >= stopAfter {
			stopped = time.Now()
			report(pod, "StopContainer with the grace period of %d s", grace)
			if _, err := k.runtime.StopContainer(ctx, &runtime.StopContainerRequest{ContainerId: id, Timeout: grace}); err != nil {
				return fmt.Errorf("StopContainer: %w", err)
			}
		}
		if time.Since(started) > timeout {
			k.runtime.StopContainer(ctx, &runtime.StopContainerRequest{ContainerId: id, Timeout: grace})
			return fmt.Errorf("still running after %s", timeout)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// containerPID, from the runtime's verbose status.
func (k *kubelet) containerPID(ctx context.Context, id string) int {
	status, err := k.runtime.ContainerStatus(ctx, &runtime.ContainerStatusRequest{ContainerId: id, Verbose: true})
	if err != nil {
		return 0
	}
	var info struct {
		Pid int `json:"pid"`
	}
	json.Unmarshal([]byte(status.Info["info"]), &info)
	return info.Pid
}

// killPodSandbox stands for the Pod's deletion once its container is gone.
func (k *kubelet) killPodSandbox(id string) {
	ctx := context.Background()
	k.runtime.StopPodSandbox(ctx, &runtime.StopPodSandboxRequest{PodSandboxId: id})
	k.runtime.RemovePodSandbox(ctx, &runtime.RemovePodSandboxRequest{PodSandboxId: id})
}

// startSlice asks systemd for a slice, as the kubelet's systemd cgroup
// driver does, over D-Bus, with a memory limit when one is given; a slice
// that is there already, from an earlier Pod, gets the limit.
func startSlice(name string, memoryMax int64) error {
	var limit []string
	if memoryMax > 0 {
		limit = []string{"MemoryMax", "t", strconv.FormatInt(memoryMax, 10)}
	}
	properties := append([]string{"Description", "s", "kubepods " + name, "DefaultDependencies", "b", "false"}, limit...)
	output, err := systemdManager(append([]string{"StartTransientUnit", "ssa(sv)a(sa(sv))", name, "replace",
		strconv.Itoa(len(properties) / 3)}, append(properties, "0")...)...)
	if err != nil && strings.Contains(output, "already loaded") {
		if limit == nil {
			return nil
		}
		output, err = systemdManager(append([]string{"SetUnitProperties", "sba(sv)", name, "true", "1"}, limit...)...)
	}
	if err != nil {
		return fmt.Errorf("systemd, for %s: %v: %s", name, err, output)
	}
	return nil
}

func stopUnit(name string) {
	systemdManager("StopUnit", "ss", name, "replace")
}

func systemdManager(call ...string) (string, error) {
	output, err := exec.Command("busctl", append([]string{"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
		"org.freedesktop.systemd1.Manager"}, call...)...).CombinedOutput()
	return string(output), err
}

func memTotal() (int64, error) {
	file, err := os.Open("/proc/meminfo")
	if err != nil {
		return 0, err
	}
	defer file.Close()
	scanner := bufio.NewScanner(file)
	for scanner.Scan() {
		var kib int64
		if _, err := fmt.Sscanf(scanner.Text(), "MemTotal: %d kB", &kib); err == nil {
			return kib << 10, nil
		}
	}
	return 0, fmt.Errorf("no MemTotal in /proc/meminfo")
}

func newPodUID() string {
	random := make([]byte, 16)
	file, err := os.Open("/dev/urandom")
	if err == nil {
		file.Read(random)
		file.Close()
	}
	random[6] = random[6]&0x0f | 0x40
	random[8] = random[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", random[0:4], random[4:6], random[6:8], random[8:10], random[10:])
}
