package e2e

import (
	"strconv"
	"testing"
	"time"

	"k8s.io/apimachinery/pkg/api/resource"
)

// The rules that the vertical autoscaler's test judges its runs by, on
// planted runs built from the lab's; they run on the host (-run '^TestRule').

// The lab's charges of Linux 6.12 on amd64, cgroup v2, as lab_expect gives
// them in bytes, their spread on the cluster's guest of six processors, and
// its page: the guest of the runs below.
var (
	columnOfTheClusterGuest  = []string{"6.12", "amd64", "v2"}
	chargesOnTheClusterGuest = []int64{105402860, 210428232, 315527004, 420646748, 525651149, 630666035, 735775293,
		840874066, 945972838, 1051019182}
	spreadOnTheClusterGuest = int64(64 * 4096 * 6)
	pageOnTheClusterGuest   = int64(4096)
)

// The Pod of the in-place Deployment in the runs below.
const (
	plantedPod = "memramp-vpa-inplace-77977656c8-sl5ns"
	plantedUID = "0b6c1e52-5c0e-4c51-9f3e-2d4a6f1c7a18"
)

func TestRuleTheVerticalAutoscalersTargetsAreTheRecommendersToTheByte(t *testing.T) {
	steps := chargesOnTheClusterGuest
	limit := func(quantity string) int64 {
		parsed := resource.MustParse(quantity)
		return parsed.Value()
	}
	// The targets that the recommender gave in the lab's runs, and what
	// each came from: in mode Off, a peak of a step's charge; in place, a
	// kill under the Pod's request.
	for _, test := range []struct {
		name   string
		target int64
		want   int64
	}{
		{"step 1's charge, under the recommender's least, 250Mi", vpaTarget(steps[0]), 262144000},
		{"step 2's charge, under the least too", vpaTarget(steps[1]), 262144000},
		{"step 3's charge", vpaTarget(steps[2]), 380258472},
		{"step 4's charge", vpaTarget(steps[3]), 511772986},
		{"step 8's charge", vpaTarget(steps[7]), 978270031},
		{"step 10's charge, in mode Off, which has no maximum", vpaTarget(steps[9]), 1238659775},
		{"a kill under the admitted 256Mi", vpaAfterKill(limit("256Mi")), 442809964},
		{"a kill under the least, 250Mi", vpaAfterKill(limit("250Mi")), 442809964},
		{"a kill under 442809964", vpaAfterKill(442809964), 671629701},
		{"a kill under 511772986", vpaAfterKill(511772986), 716711186},
		{"a kill under 671629701", vpaAfterKill(671629701), 978270031},
		{"a kill under 716711186", vpaAfterKill(716711186), 1038683533},
		{"a kill under 978270031, capped to the recipe's maxAllowed, 1100Mi", vpaCapped(vpaAfterKill(978270031)),
			1153433600},
		{"a kill under 1038683533, capped to maxAllowed too", vpaCapped(vpaAfterKill(1038683533)), 1153433600},
		{"step 4's charge, under the maximum", vpaCapped(vpaTarget(steps[3])), 511772986},
	} {
		t.Run(test.name, func(t *testing.T) {
			if test.target != test.want {
				t.Errorf("%d, not the recommender's %d", test.target, test.want)
			}
		})
	}
}

// seenUnder is a planted look at a running container, the seconds given
// after the apply, under a limit that its cgroup's memory.max holds.
func seenUnder(seconds int, limit string) vpaLook {
	quantity := resource.MustParse(limit)
	return vpaLook{at: time.Duration(seconds) * time.Second, limit: quantity,
		memoryMax: strconv.FormatInt(quantity.Value()/pageOnTheClusterGuest*pageOnTheClusterGuest, 10)}
}

// heldTo is a look whose memory.max read the limit given, not the one the
// kubelet reported.
func heldTo(look vpaLook, limit string) vpaLook {
	look.memoryMax = seenUnder(0, limit).memoryMax
	return look
}

// ranInPlace is a planted run in the Pod of the runs below, seen ended
// some seconds after its last look.
func ranInPlace(end string, lines int, looks ...vpaLook) vpaRun {
	return vpaRun{at: looks[len(looks)-1].at + 3*time.Second, pod: plantedPod, uid: plantedUID, looks: looks, end: end,
		lines: lines, killed: end == "OOMKilled 137"}
}

// The runs of one in CI: twice killed under the 256Mi admitted, then
// resized to the target after that kill, then to the target from what that
// run held before its kill was counted (a peak of step 4's charge), then to
// the targets after the kills, the last two runs as they ran; and the
// targets the recommender gave, each seen before the look that saw its
// limit.
func firstRunsInCI() []vpaRun {
	return []vpaRun{
		ranInPlace("OOMKilled 137", 3, seenUnder(2, "256Mi")),
		ranInPlace("OOMKilled 137", 3, seenUnder(14, "256Mi")),
		ranInPlace("OOMKilled 137", 5, seenUnder(28, "442809964")),
		ranInPlace("OOMKilled 137", 5, seenUnder(45, "511772986")),
		ranInPlace("OOMKilled 137", 10, seenUnder(62, "716711186"), seenUnder(70, "1038683533")),
		ranInPlace("Completed 0", 10, seenUnder(90, "1038683533"), seenUnder(100, vpaMaximum)),
	}
}

func firstTargetsInCI() []vpaSeenTarget {
	return []vpaSeenTarget{{20 * time.Second, 442809964}, {40 * time.Second, 511772986},
		{58 * time.Second, 716711186}, {68 * time.Second, 1038683533}, {95 * time.Second, 1153433600}}
}

// The runs of another in CI, killed after 3, 3, 7 and 10 lines, the third
// and fourth resized in place as they ran, the fifth resized to the
// maximum and complete; and its targets in turn.
func secondRunsInCI() []vpaRun {
	return []vpaRun{
		ranInPlace("OOMKilled 137", 3, seenUnder(32, "256Mi")),
		ranInPlace("OOMKilled 137", 3, seenUnder(47, "256Mi")),
		ranInPlace("OOMKilled 137", 7, seenUnder(62, "442809964"), seenUnder(66, "671629701")),
		ranInPlace("OOMKilled 137", 10, seenUnder(90, "671629701"), seenUnder(95, "978270031")),
		ranInPlace("Completed 0", 10, seenUnder(120, "978270031"), seenUnder(126, vpaMaximum)),
	}
}

func secondTargetsInCI() []vpaSeenTarget {
	return []vpaSeenTarget{{25 * time.Second, 262144000}, {55 * time.Second, 442809964},
		{64 * time.Second, 671629701}, {80 * time.Second, 978270031}, {110 * time.Second, 1153433600}}
}

// The runs of an earlier capture of the lesson: the second one's
// under the recommender's least, 250Mi, to which the updater lowered the
// Pod before the recommender had counted the first kill.
func capturedRuns() []vpaRun {
	runs := secondRunsInCI()
	runs[1] = ranInPlace("OOMKilled 137", 3, seenUnder(47, "250Mi"))
	return runs
}

// planted is the runs or targets given with a fault planted in them.
func planted[Seen any](seen []Seen, plant func([]Seen)) []Seen {
	plant(seen)
	return seen
}

func TestRuleEachRaiseOfTheVerticalAutoscalerIsARecommendation(t *testing.T) {
	for _, test := range []struct {
		name     string
		runs     []vpaRun
		targets  []vpaSeenTarget
		problems int
	}{
		{"each a target the recommender gave before the look that saw it", firstRunsInCI(), firstTargetsInCI(), 0},
		{"no target seen: all but the one from what a run held are targets after a kill", firstRunsInCI(), nil, 1},
		{"the target from what a run held seen only after the raise to it", firstRunsInCI(),
			planted(firstTargetsInCI(), func(targets []vpaSeenTarget) { targets[1].at = 50 * time.Second }), 1},
		{"the other run in CI, through its targets", secondRunsInCI(), secondTargetsInCI(), 0},
		{"the other run in CI, no target seen", secondRunsInCI(), nil, 0},
		{"the captured run, lowered to the recommender's least", capturedRuns(), secondTargetsInCI(), 0},
		{"the captured run, lowered before the recommender gave its least", capturedRuns(),
			planted(secondTargetsInCI(), func(targets []vpaSeenTarget) { targets[0].at = 50 * time.Second }), 1},
		{"a limit the recommender never gave", []vpaRun{
			ranInPlace("OOMKilled 137", 3, seenUnder(2, "256Mi")),
			ranInPlace("OOMKilled 137", 6, seenUnder(20, "600000000")),
		}, firstTargetsInCI(), 1},
		{"a jump to the maximum after one kill, with no target that high", []vpaRun{
			ranInPlace("OOMKilled 137", 3, seenUnder(32, "256Mi")),
			ranInPlace("Completed 0", 10, seenUnder(47, vpaMaximum)),
		}, secondTargetsInCI()[:2], 1},
		{"a raise in the first run, before any kill, that no target explains", []vpaRun{
			ranInPlace("OOMKilled 137", 5, seenUnder(2, "442809964")),
		}, nil, 1},
		{"a lowering to 64Mi, below the recommender's least", []vpaRun{
			ranInPlace("OOMKilled 137", 3, seenUnder(32, "256Mi")),
			ranInPlace("OOMKilled 137", 1, seenUnder(47, "64Mi")),
		}, secondTargetsInCI()[:1], 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := unexplainedRaises(test.runs, resource.MustParse("256Mi"), test.targets)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleTheVerticalAutoscalerResizesOnePodInPlace(t *testing.T) {
	for _, test := range []struct {
		name     string
		runs     []vpaRun
		problems int
	}{
		{"the first run in CI", firstRunsInCI(), 0},
		{"the other run in CI", secondRunsInCI(), 0},
		{"the captured run", capturedRuns(), 0},
		{"memory.max read at the old limit once, then at the new one", planted(secondRunsInCI(), func(runs []vpaRun) {
			stale := seenUnder(66, "671629701")
			stale.memoryMax = runs[2].looks[0].memoryMax
			runs[2].looks = []vpaLook{runs[2].looks[0], stale, seenUnder(67, "671629701")}
		}), 0},
		{"the kubelet's report a resize behind memory.max as the run began", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks = []vpaLook{heldTo(seenUnder(61, "256Mi"), "442809964"), seenUnder(62, "442809964"),
				seenUnder(66, "671629701")}
		}), 0},
		{"the kubelet's report a resize behind memory.max as the run ended", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks = []vpaLook{seenUnder(62, "442809964"), heldTo(seenUnder(66, "442809964"), "671629701")}
		}), 0},
		{"the kubelet's report a resize behind memory.max for the whole run", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks = []vpaLook{heldTo(seenUnder(62, "442809964"), "671629701")}
		}), 0},
		{"memory.max ahead at a limit the kubelet never reported", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks[0] = heldTo(runs[2].looks[0], "865936536")
		}), 1},
		{"a Pod recreated for the last run", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[4].pod, runs[4].uid = "memramp-vpa-inplace-77977656c8-q8x2k", "7e21f0d4-93b1-4f6e-8c55-1a9d0e3b6c42"
		}), 1},
		{"a Pod recreated under the same name", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[4].uid = "7e21f0d4-93b1-4f6e-8c55-1a9d0e3b6c42"
		}), 1},
		// Held to the limit it started under, the run would have ended
		// sooner too.
		{"memory.max left at the limit the run started under", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks[1].memoryMax = runs[2].looks[0].memoryMax
		}), 2},
		{"memory.max never read", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[3].looks[1].memoryMax = ""
		}), 1},
		{"a run completed under a limit at which the charges end it", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[0].end, runs[0].killed, runs[0].lines = "Completed 0", false, 10
		}), 1},
		// Step 5's charge: the charges end a run under it during step 6,
		// and a reading's spread either way lets the kill come in step 5.
		{"a run killed a step early under a limit at a step's charge", planted(secondRunsInCI(), func(runs []vpaRun) {
			runs[2].looks = []vpaLook{seenUnder(62, strconv.FormatInt(chargesOnTheClusterGuest[4], 10))}
			runs[2].lines = 5
		}), 0},
		{"a run resized as it ran, killed at the step of the limit it started under",
			planted(secondRunsInCI(), func(runs []vpaRun) { runs[2].lines = 5 }), 1},
		{"a run resized to the maximum as it ran, killed at the step of the limit it started under",
			planted(firstRunsInCI(), func(runs []vpaRun) { runs[5].end, runs[5].killed = "OOMKilled 137", true }), 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := append(notInPlace(test.runs, pageOnTheClusterGuest),
				unchargedEnds(test.runs, func(limit int64) ending {
					return endingOf(t, columnOfTheClusterGuest, 1, limit, spreadOnTheClusterGuest)
				})...)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}
