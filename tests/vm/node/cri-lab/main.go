// cri-lab runs a Pod's template on a container runtime through the CRI, as
// the kubelet would: it lays out the pod's cgroup as the kubelet's systemd
// driver does, runs the pod's sandbox and its container with the resources
// and security context the kubelet derives from the template, follows the
// container's log and its cgroups step by step, and reports how it ended.
// It reads the object that `kubectl kustomize` rendered, as JSON: a Pod, or
// the Pod template of a Job or a Deployment.
//
// Usage: cri-lab [-limit BYTES,...] [-stop-after LINES] [-timeout DURATION] OBJECT.json
//
//	-limit runs the template once for each memory limit given, side by side,
//	in place of the container's own; -stop-after stops the container, as
//	deleting the Pod does, once it has printed that many lines.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials/insecure"
	runtime "k8s.io/cri-api/pkg/apis/runtime/v1"
)

const runtimeEndpoint = "unix:///run/containerd/containerd.sock"

func main() {
	limits := flag.String("limit", "", "memory limits to run the template under, side by side, in bytes")
	stopAfter := flag.Int("stop-after", 0, "stop the container once it has printed this many lines")
	timeout := flag.Duration("timeout", 10*time.Minute, "how long a pod may run")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: cri-lab [-limit BYTES,...] [-stop-after LINES] [-timeout DURATION] OBJECT.json")
		os.Exit(2)
	}
	template, err := readPodTemplate(flag.Arg(0))
	if err != nil {
		fail(err)
	}
	connection, err := grpc.NewClient(runtimeEndpoint, grpc.WithTransportCredentials(insecure.NewCredentials()))
	if err != nil {
		fail(err)
	}
	node := &kubelet{
		runtime: runtime.NewRuntimeServiceClient(connection),
		images:  runtime.NewImageServiceClient(connection),
	}
	if err := node.prepare(); err != nil {
		fail(err)
	}

	runs := []podRun{{name: template.Metadata.Name}}
	if *limits != "" {
		runs = nil
		for _, text := range strings.Split(*limits, ",") {
			limit, err := strconv.ParseInt(text, 10, 64)
			if err != nil {
				fail(fmt.Errorf("-limit: %w", err))
			}
			runs = append(runs, podRun{name: fmt.Sprintf("%s-%d", template.Metadata.Name, limit), memoryLimit: limit})
		}
	}
	var group sync.WaitGroup
	failed := false
	var mutex sync.Mutex
	for index := range runs {
		group.Add(1)
		go func(run *podRun) {
			defer group.Done()
			if err := node.syncPod(template, run, *stopAfter, *timeout); err != nil {
				report(run.name, "failed: %v", err)
				mutex.Lock()
				failed = true
				mutex.Unlock()
			}
		}(&runs[index])
	}
	group.Wait()
	if failed {
		os.Exit(1)
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "cri-lab:", err)
	os.Exit(1)
}

var output sync.Mutex

// report prints one line of what a pod's run showed.
func report(pod string, format string, values ...any) {
	output.Lock()
	defer output.Unlock()
	fmt.Printf("[ CRI      ] %s: %s\n", pod, fmt.Sprintf(format, values...))
}

// readPodTemplate takes a Pod, or the Pod template of a Job or Deployment.
func readPodTemplate(path string) (*podTemplate, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var object struct {
		Kind     string          `json:"kind"`
		Metadata objectMeta      `json:"metadata"`
		Spec     json.RawMessage `json:"spec"`
	}
	if err := json.Unmarshal(text, &object); err != nil {
		return nil, fmt.Errorf("%s: %w", path, err)
	}
	template := &podTemplate{}
	switch object.Kind {
	case "Pod":
		template.Metadata = object.Metadata
		err = json.Unmarshal(object.Spec, &template.Spec)
	case "Job", "Deployment":
		var spec struct {
			Template podTemplate `json:"template"`
		}
		err = json.Unmarshal(object.Spec, &spec)
		template = &spec.Template
		if template.Metadata.Name == "" {
			template.Metadata.Name = object.Metadata.Name
		}
	default:
		return nil, fmt.Errorf("%s: a %s holds no Pod template", path, object.Kind)
	}
	if err != nil {
		return nil, fmt.Errorf("%s: %w", path, err)
	}
	if len(template.Spec.Containers) != 1 {
		return nil, fmt.Errorf("%s: the lab runs Pods of one container, not %d", path, len(template.Spec.Containers))
	}
	return template, nil
}
