// The Kubernetes recipes under podman kube play, as kubectl kustomize renders
// them through a kustomization that runs the short-pause image: what podman
// makes of each, and the fields of the recipe's container that it honours.
package kubeplay

import (
	"os/exec"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"testing"
	"time"

	"memramp.lab/guest/lab"
)

func TestRecipes(t *testing.T) {
	lab.Cases(t, 3)
	t.Run("pod-oomkilled", func(t *testing.T) {
		const pod = "memramp-oomkilled-memramp"
		killsBefore := lab.OOMKills(t)
		play(t, "pod-oomkilled.yaml")
		status := lab.Output(t, "timeout", "--kill-after=10", "600", "podman", "wait", pod)
		kills := lab.OOMKills(t) - killsBefore
		lines := lab.CountLines(lab.Output(t, "podman", "logs", pod))
		restarts := inspect(t, pod, "{{.RestartCount}}")
		// podman records the kill in OOMKilled as it comes: 4.3.1 false in
		// every run, 5.4.2 true in most and false in some. The kernel's count
		// is the proof.
		lab.Report("kube play: pod-oomkilled.yaml: %d lines, exit status %s, the kernel's OOM kills: %d, OOMKilled %s, restarts %s",
			lines, status, kills, inspect(t, pod, "{{.State.OOMKilled}}"), restarts)
		if lines != 5 || status != "137" {
			t.Error("the Pod did not end with 137 after five lines")
		}
		if kills != 1 {
			t.Errorf("the kernel counted %d OOM kills, not one", kills)
		}
		if restarts != "0" {
			t.Error("the Pod was restarted")
		}
		recipeFields(t, pod, "pod-oomkilled.yaml")
	})
	// podman 4 plays no Job; podman 5 runs its Pod to the end.
	t.Run("job-full-ramp", func(t *testing.T) {
		version := strings.Fields(lab.Output(t, "podman", "--version"))[2]
		if major, _ := strconv.Atoi(strings.SplitN(version, ".", 2)[0]); major < 5 {
			output, err := exec.Command("timeout", "--kill-after=10", "300", "podman", "kube", "play", "--network", "none",
				recipe("job-full-ramp.yaml")).CombinedOutput()
			lab.Report("kube play: job-full-ramp.yaml: refused: %s", strings.Join(strings.Fields(string(output)), " "))
			if err == nil {
				t.Fatal("kube play played the Job")
			}
			if !strings.Contains(string(output), "YAML document does not contain any supported kube kind") {
				t.Error("the Job was refused for another reason")
			}
			return
		}
		job := container(t, play(t, "job-full-ramp.yaml"))
		status := lab.Output(t, "timeout", "--kill-after=10", "600", "podman", "wait", job)
		lines := lab.CountLines(lab.Output(t, "podman", "logs", job))
		lab.Report("kube play: job-full-ramp.yaml: ran %s: %d lines, exit status %s", job, lines, status)
		if lines != 10 || status != "0" {
			t.Error("the Job's Pod did not complete with 0 after ten lines")
		}
		recipeFields(t, job, "job-full-ramp.yaml")
	})
	// The Deployment's one replica runs, without a CPU limit; the autoscaler
	// is passed over.
	t.Run("deployment-hpa", func(t *testing.T) {
		replica := container(t, play(t, "deployment-hpa.yaml"))
		if !lab.Eventually(300*time.Second, func() bool { return lab.HasFirstLine("podman", "logs", replica) }) {
			t.Fatalf("no first line in %s's log within 300 s", replica)
		}
		lab.Report("kube play: deployment-hpa.yaml: %s is running, its log began '%s'", replica, lab.FirstLine)
		recipeFields(t, replica, "deployment-hpa.yaml")
	})
}

// recipe is a recipe as the data disk holds it, rendered to run the
// short-pause image.
func recipe(name string) string {
	return filepath.Join(lab.Disk, "kubernetes", name)
}

// play plays a recipe, takes it down again once the test is over, and gives
// what kube play printed of it.
func play(t *testing.T, name string) string {
	t.Cleanup(func() { exec.Command("podman", "kube", "down", recipe(name)).Run() })
	// podman 4.3.1's kube play once outlived the TERM of its timeout and held
	// the guest to its own; KILL follows the TERM now.
	return lab.Output(t, "timeout", "--kill-after=10", "300", "podman", "kube", "play", "--network", "none", recipe(name))
}

// container is the one container that kube play printed it made, by its
// ID, under "Container:": not one that a test before left.
func container(t *testing.T, played string) string {
	_, made, _ := strings.Cut(played, "Container:\n")
	ids := containerID.FindAllString(made, -1)
	if len(ids) != 1 {
		t.Fatalf("kube play made %d containers: %s", len(ids), played)
	}
	return ids[0]
}

var containerID = regexp.MustCompile(`(?m)^[0-9a-f]{64}$`)

func inspect(t *testing.T, container, template string) string {
	return lab.Output(t, "podman", "inspect", "--format", template, container)
}

// recipeFields holds the fields of a recipe's container that podman honours
// to the recipe: its memory and CPU limits (podman's quota per period is 0/0
// without one), restart policy (its name for Never is "no"), user, read-only
// root, its capabilities dropped and none left, no new privileges.
func recipeFields(t *testing.T, container, recipe string) {
	quota := "0/0"
	if millicores := lab.Value(t, "recipes.tsv", recipe, "cpu_limit_millicores"); millicores != "-" {
		cores, err := strconv.Atoi(millicores)
		if err != nil {
			t.Fatalf("recipes.tsv's CPU limit of %s is '%s'", recipe, millicores)
		}
		quota = strconv.Itoa(cores*100) + "/100000"
	}
	restart := map[string]string{"Never": "no", "Always": "always"}[lab.Value(t, "recipes.tsv", recipe, "restart_policy")]
	lab.Report("kube play: %s: capabilities dropped: %s", container, inspect(t, container, "{{len .HostConfig.CapDrop}}"))
	for _, field := range []struct{ name, template, expected string }{
		{"memory limit", "{{.HostConfig.Memory}}", lab.Value(t, "recipes.tsv", recipe, "memory_limit")},
		{"CPU quota per period", "{{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}}", quota},
		{"restart policy", "{{.HostConfig.RestartPolicy.Name}}", restart},
		{"user", "{{.Config.User}}", "65534:65534"},
		{"read-only root", "{{.HostConfig.ReadonlyRootfs}}", "true"},
		{"capabilities left", "{{len .EffectiveCaps}}", "0"},
		{"no new privileges", "{{range .HostConfig.SecurityOpt}}{{.}} {{end}}", "no-new-privileges "},
	} {
		value := inspect(t, container, field.template)
		lab.Report("kube play: %s: %s %s", container, field.name, value)
		if value != field.expected {
			t.Errorf("%s: %s is %s, not %s", container, field.name, value, field.expected)
		}
	}
}
