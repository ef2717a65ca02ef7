// The parts of a Pod template that the kubelet turns into a pod sandbox and its container.
package main

import (
	"fmt"
	"strconv"
	"strings"
)

type objectMeta struct {
	Name   string            `json:"name"`
	Labels map[string]string `json:"labels"`
}

type podTemplate struct {
	Metadata objectMeta `json:"metadata"`
	Spec     podSpec    `json:"spec"`
}

type podSpec struct {
	RestartPolicy                 string      `json:"restartPolicy"`
	TerminationGracePeriodSeconds *int64      `json:"terminationGracePeriodSeconds"`
	Containers                    []container `json:"containers"`
}

type container struct {
	Name            string          `json:"name"`
	Image           string          `json:"image"`
	Resources       resources       `json:"resources"`
	SecurityContext securityContext `json:"securityContext"`
}

type resources struct {
	Requests map[string]string `json:"requests"`
	Limits   map[string]string `json:"limits"`
}

type securityContext struct {
	RunAsUser                *int64 `json:"runAsUser"`
	RunAsGroup               *int64 `json:"runAsGroup"`
	AllowPrivilegeEscalation *bool  `json:"allowPrivilegeEscalation"`
	ReadOnlyRootFilesystem   *bool  `json:"readOnlyRootFilesystem"`
	Capabilities             struct {
		Drop []string `json:"drop"`
	} `json:"capabilities"`
	SeccompProfile struct {
		Type string `json:"type"`
	} `json:"seccompProfile"`
}

// The grace period a deleted Pod's containers get when the Pod names none.
const defaultTerminationGracePeriod = 30

func (spec podSpec) gracePeriod() int64 {
	if spec.TerminationGracePeriodSeconds != nil {
		return *spec.TerminationGracePeriodSeconds
	}
	return defaultTerminationGracePeriod
}

var binarySuffixes = map[string]int64{"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "Ti": 1 << 40}

// memoryBytes reads a memory quantity such as 450Mi; 0 when none is given.
func memoryBytes(quantity string) (int64, error) {
	if quantity == "" {
		return 0, nil
	}
	for suffix, factor := range binarySuffixes {
		if number, found := strings.CutSuffix(quantity, suffix); found {
			value, err := strconv.ParseInt(number, 10, 64)
			return value * factor, err
		}
	}
	value, err := strconv.ParseInt(quantity, 10, 64)
	if err != nil {
		return 0, fmt.Errorf("the lab reads no memory quantity like %q", quantity)
	}
	return value, nil
}

// milliCPU reads a CPU quantity such as 250m or 1; 0 when none is given.
func milliCPU(quantity string) (int64, error) {
	if quantity == "" {
		return 0, nil
	}
	if number, found := strings.CutSuffix(quantity, "m"); found {
		return strconv.ParseInt(number, 10, 64)
	}
	cores, err := strconv.ParseFloat(quantity, 64)
	if err != nil {
		return 0, fmt.Errorf("the lab reads no CPU quantity like %q", quantity)
	}
	return int64(cores * 1000), nil
}

// What a container asks for and is held to, with requests that are not
// given taken from its limits, as the API server defaults them.
type containerResources struct {
	memoryRequest, memoryLimit int64
	cpuRequest, cpuLimit       int64
}

func (c container) resources() (containerResources, error) {
	var r containerResources
	var err error
	parse := func(target *int64, read func(string) (int64, error), quantity string) {
		if err == nil {
			*target, err = read(quantity)
		}
	}
	parse(&r.memoryLimit, memoryBytes, c.Resources.Limits["memory"])
	parse(&r.memoryRequest, memoryBytes, c.Resources.Requests["memory"])
	parse(&r.cpuLimit, milliCPU, c.Resources.Limits["cpu"])
	parse(&r.cpuRequest, milliCPU, c.Resources.Requests["cpu"])
	if r.memoryRequest == 0 {
		r.memoryRequest = r.memoryLimit
	}
	if r.cpuRequest == 0 {
		r.cpuRequest = r.cpuLimit
	}
	return r, err
}

type qosClass string

const (
	guaranteed qosClass = "Guaranteed"
	burstable  qosClass = "Burstable"
	bestEffort qosClass = "BestEffort"
)

// podQOSClass: Guaranteed when every container's requests equal its limits
// for both memory and CPU, BestEffort when none asks for anything.
func podQOSClass(r containerResources) qosClass {
	if r.memoryRequest == 0 && r.cpuRequest == 0 && r.memoryLimit == 0 && r.cpuLimit == 0 {
		return bestEffort
	}
	if r.memoryLimit > 0 && r.cpuLimit > 0 && r.memoryRequest == r.memoryLimit && r.cpuRequest == r.cpuLimit {
		return guaranteed
	}
	return burstable
}
