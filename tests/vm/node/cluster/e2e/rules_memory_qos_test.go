package e2e

import (
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
)

// The rule that the Memory QoS test judges a stall by, on planted answers;
// it runs on the host (-run '^TestRule').

func TestRuleAStallOverMemoryHighStopsInItsStepNeverKilled(t *testing.T) {
	const high = 229007360 // 218.40 MiB, over step 2's charge and under step 3's
	stalled := stall{lines: 3, quiet: stallWatch + 2*time.Second, rssAnon: 240 << 20, most: 241 << 20, highEvents: 9000,
		fullStall: 150_000_000, qos: corev1.PodQOSBurstable, running: true, pod: "Running Burstable, 0 restarts"}
	for _, test := range []struct {
		name     string
		change   func(*stall)
		problems int
	}{
		{"stalled in step 3", func(*stall) {}, 0},
		{"a line more: the fill not throttled", func(s *stall) { s.lines, s.rssAnon = 4, 400<<20 }, 2},
		{"ended before the watch did", func(s *stall) { s.quiet = time.Minute }, 1},
		{"step 3's block filled", func(s *stall) { s.rssAnon = 300 << 20 }, 1},
		{"never over the mark", func(s *stall) { s.rssAnon, s.highEvents, s.fullStall = 210<<20, 0, 0 }, 2},
		{"OOMKilled in step 3", func(s *stall) {
			s.oomKills, s.running, s.pod = 1, false, "Failed Burstable, 0 restarts OOMKilled 137 Failed"
		}, 2},
		{"restarted", func(s *stall) { s.running = false }, 1},
		{"Guaranteed", func(s *stall) { s.qos = corev1.PodQOSGuaranteed }, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			seen := stalled
			test.change(&seen)
			if problems := stallProblems(seen, 3, high, corev1.PodQOSBurstable); len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}
