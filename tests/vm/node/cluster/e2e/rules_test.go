package e2e

import (
	"slices"
	"strings"
	"testing"
	"time"
)

// The rules that the autoscaler's test judges the API's answers by, on
// planted looks and lines; they run on the host (-run '^TestRule').

func TestRuleReadingsAreAtMostAStepBehindAndNeverAhead(t *testing.T) {
	// A look in a step, a while into it, whose reading holds the blocks
	// given, and a megabyte more of memramp's own.
	lookAt := func(step int, into time.Duration, held int) look {
		return look{stepBefore: step, stepAfter: step, intoStep: into, reading: int64(held)*blockBytes + 1048576}
	}
	// Looks early and late in each of steps 1 to 10, whose readings hold
	// the blocks that held gives.
	early, late := 10*time.Second, 50*time.Second
	ramp := func(held func(step int, into time.Duration) int) []look {
		var looks []look
		for step := 1; step <= 10; step++ {
			looks = append(looks, lookAt(step, early, held(step, early)), lookAt(step, late, held(step, late)))
		}
		return looks
	}
	current := func(step int, _ time.Duration) int { return step }
	behindUntilTheDelay := func(step int, into time.Duration) int {
		if into <= metricsDelay {
			return step - 1
		}
		return step
	}
	behindBy := func(behind, atStep int, atInto time.Duration) func(int, time.Duration) int {
		return func(step int, into time.Duration) int {
			if step == atStep && into == atInto {
				return step - behind
			}
			return step
		}
	}
	withoutStep := func(looks []look, step int, into time.Duration) []look {
		var kept []look
		for _, seen := range looks {
			if seen.stepBefore != step || seen.intoStep != into {
				kept = append(kept, seen)
			}
		}
		return kept
	}
	noReading := func(looks []look, step int, into time.Duration) []look {
		for index := range looks {
			if looks[index].stepBefore == step && looks[index].intoStep == into {
				looks[index].reading = -1
			}
		}
		return looks
	}
	for _, test := range []struct {
		name     string
		looks    []look
		problems int
	}{
		{"each reading of its step's blocks", ramp(current), 0},
		{"readings a step behind until the metrics' delay", ramp(behindUntilTheDelay), 0},
		{"a reading a step behind later than the metrics' delay", ramp(behindBy(1, 6, late)), 1},
		{"every reading a whole step late: late in each step, and each step but the last looked at", ramp(
			func(step int, _ time.Duration) int { return step - 1 }), 10 + 9},
		{"a step whose only look, early, found the step before's blocks",
			withoutStep(ramp(behindUntilTheDelay), 6, late), 1},
		{"a step whose looks found the step before's blocks, or none", noReading(ramp(behindUntilTheDelay), 6, late), 0},
		{"the last step looked at, looked at only early", withoutStep(ramp(behindUntilTheDelay), 10, late), 0},
		{"a reading two steps behind", ramp(behindBy(2, 6, early)), 1},
		{"a reading a step ahead", ramp(behindBy(-1, 6, late)), 1},
		{"a reading taken as the next line came, of the blocks of either", []look{
			lookAt(1, late, 1), lookAt(2, late, 2), lookAt(3, late, 3),
			{stepBefore: 3, stepAfter: 4, intoStep: 59 * time.Second, reading: 4*blockBytes + 1048576},
			{stepBefore: 4, stepAfter: 5, intoStep: 59 * time.Second, reading: 4*blockBytes + 1048576},
			lookAt(5, late, 5), lookAt(6, early, 5)}, 0},
		{"readings in four steps only", ramp(current)[:8], 1},
		{"the looks of a run in the lab", labRunLooks(), 0},
	} {
		t.Run(test.name, func(t *testing.T) {
			if problems := rampProblems(test.looks); len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

// labRunLooks are the looks of a run of the autoscaler's test, as an
// earlier capture shows them: its lines, after the first, and
// the looks it printed, which began about 6.5 s after the first line and
// print their whole seconds. A look printed only where what it found
// changed, so each stands for looks every 5 s after it, taken here as
// late as they could have been, up to the next one printed.
func labRunLooks() []look {
	lines := []float64{0, 62.875, 124.164, 184.702, 245.138, 305.685, 365.998, 426.447}
	printed := []struct {
		at, step int
		mib      float64
	}{
		{5, 1, -1}, {26, 1, 100.4}, {32, 1, 100.4}, {56, 2, 100.4}, {64, 2, -1}, {82, 2, -1}, {89, 2, 200.6},
		{95, 2, 200.6}, {123, 3, 200.6}, {145, 3, 300.8}, {156, 3, 300.8}, {180, 4, 300.8}, {203, 4, 401.0},
		{221, 4, 401.0}, {244, 5, 401.0}, {250, 5, 501.2}, {268, 5, 501.2}, {279, 5, 501.2}, {295, 5, 501.2},
		{306, 6, 501.2}, {311, 6, 601.4}, {360, 6, 601.4}, {365, 7, 601.4}, {371, 7, 701.6}, {388, 7, 701.6},
		{404, 7, 701.6}, {419, 7, 701.6}, {425, 8, 701.6}, {446, 8, 801.8}, {451, 8, 801.8},
	}
	lookAt := func(at float64, step int, mib float64) look {
		into := at + 0.5 + 6.5 - lines[step-1]
		reading := int64(-1)
		if mib >= 0 {
			reading = int64(mib * 1048576)
		}
		return look{at: time.Duration(at * float64(time.Second)), stepBefore: step, stepAfter: step,
			intoStep: time.Duration(into * float64(time.Second)), reading: reading}
	}
	var looks []look
	for index, seen := range printed {
		looks = append(looks, lookAt(float64(seen.at), seen.step, seen.mib))
		if index+1 < len(printed) {
			for at := printed[index+1].at - 5; at > seen.at; at -= 5 {
				looks = append(looks, lookAt(float64(at), seen.step, seen.mib))
			}
		}
	}
	return looks
}

func TestRuleRiseIsAtTheStepOfItsMomentToTheNanosecond(t *testing.T) {
	start := time.Date(2026, 12, 25, 9, 0, 0, 600_000_000, time.UTC)
	var lines []time.Time
	for step := range 10 {
		lines = append(lines, start.Add(time.Duration(step)*time.Minute))
	}
	fifth := lines[4]
	for _, test := range []struct {
		name string
		at   time.Time
		step int
	}{
		{"0.4 s before step 5's line, in the same second", fifth.Add(-400 * time.Millisecond), 4},
		{"a nanosecond before it", fifth.Add(-time.Nanosecond), 4},
		{"at it", fifth, 5},
		{"15 s after it", fifth.Add(15 * time.Second), 5},
	} {
		t.Run(test.name, func(t *testing.T) {
			if step := stepAt(lines, test.at); step != test.step {
				t.Errorf("step %d, not %d", step, test.step)
			}
		})
	}
}

func TestRuleEachSettledStepHasAWorkingSetOfItsCharge(t *testing.T) {
	// The charges and readings of a run in the lab, job-full-ramp.yaml's
	// in an earlier capture, in MiB: the lab's charge, and the
	// charge and working set that Prometheus recorded, with 0.02 MiB of
	// inactive file pages.
	inTheLab := [][3]float64{{100.52, 100.43, 100.41}, {200.68, 200.63, 200.61}, {300.91, 300.83, 300.81},
		{401.16, 401.03, 401.01}, {501.30, 501.23, 501.21}, {601.45, 601.43, 601.41}, {701.69, 701.63, 701.61},
		{801.92, 801.83, 801.81}, {902.15, 902.03, 902.01}, {1002.33, 1002.23, 1002.21}}
	const spread = 1048576
	lines, expectedCharges := stepsOf(inTheLab)
	bytesOf := func(mib float64) float64 { return float64(int64(mib * 1048576)) }
	// The readings of each of steps 1 to the one given, at its end, as the
	// lab's run gave them.
	readUpTo := func(last int) []stepReading {
		var readings []stepReading
		for step := 1; step <= last; step++ {
			readings = append(readings, stepReading{step: step, at: lines[step-1].Add(time.Minute - lineLate),
				usage: bytesOf(inTheLab[step-1][1]), workingSet: bytesOf(inTheLab[step-1][2]), inactive: bytesOf(0.02),
				read: true, scrapes: 5})
		}
		return readings
	}
	without := func(readings []stepReading, step int) []stepReading {
		return append(readings[:step-1:step-1], readings[step:]...)
	}
	changed := func(readings []stepReading, step int, change func(*stepReading)) []stepReading {
		change(&readings[step-1])
		return readings
	}
	fullRamp := lines[9].Add(time.Minute)
	killedInStep5 := lines[4].Add(10 * time.Second)
	// Step 6 of 20 s, before its working set could settle, and the steps
	// after it each a minute.
	shortStep6 := slices.Clone(lines)
	for step := 7; step <= 10; step++ {
		shortStep6[step-1] = shortStep6[step-1].Add(-40 * time.Second)
	}
	// A run killed 40 s into step 5, its fill slowed by a busy node.
	killedLateInStep5 := lines[4].Add(40 * time.Second)
	for _, test := range []struct {
		name         string
		lines        []time.Time
		ended        time.Time
		ranItsCourse bool
		readings     []stepReading
		problems     int
	}{
		{"the lab's run", lines, fullRamp, true, readUpTo(10), 0},
		{"nothing recorded", lines, fullRamp, true, nil, 10},
		{"a step missing", lines, fullRamp, true, without(readUpTo(10), 6), 1},
		{"its last step missing", lines, fullRamp, true, readUpTo(9), 1},
		{"a step with scrapes and no charge or working set at its end", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) { reading.read, reading.scrapes = false, 3 }), 1},
		{"a step with no scrape, which is not judged here", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) { reading.read, reading.scrapes = false, 0 }), 0},
		{"a run killed 10 s into step 5, read in each step before", lines[:5], killedInStep5, false, readUpTo(4), 0},
		{"a run killed 10 s into step 5, its step 4 missing", lines[:5], killedInStep5, false, readUpTo(3), 1},
		{"a run killed 10 s into step 5, nothing recorded", lines[:5], killedInStep5, false, nil, 4},
		{"a run killed 40 s into step 5, read in each step before", lines[:5], killedLateInStep5, false,
			readUpTo(4), 0},
		{"a step whose charge is the step before's", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) { reading.usage = bytesOf(inTheLab[4][1]) }), 1},
		{"a working set above its charge", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) { reading.workingSet = reading.usage + 1 }), 1},
		{"a charge and a working set a spread and a byte above the lab's charge", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) {
				reading.usage = float64(expectedCharges[5] + spread + 1)
				reading.workingSet = reading.usage
			}), 1},
		{"a working set below its charge by more than its inactive file pages and a spread", lines, fullRamp, true,
			changed(readUpTo(10), 6, func(reading *stepReading) {
				reading.workingSet = reading.usage - reading.inactive - spread - 1
			}), 1},
		{"a step before the last too short to settle", shortStep6, shortStep6[9].Add(time.Minute), true,
			without(readUpTo(10), 6), 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := workingSetProblems(test.lines, test.ended, test.ranItsCourse, test.readings, expectedCharges,
				spread)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleAStepIsReadAtItsEndHoweverLongItsFill(t *testing.T) {
	// Step 1 of a run in CI whose fill a busy host slowed to some 35 s:
	// Prometheus recorded 24.64 MiB 30 s after its line, and its whole
	// block from 35 s on; its next line came 95 s after it.
	start := time.Date(2027, 1, 3, 18, 0, 0, 0, time.UTC)
	lines := []time.Time{start, start.Add(95 * time.Second)}
	ended := lines[1].Add(time.Minute)
	bytesOf := func(mib float64) float64 { return float64(int64(mib * 1048576)) }
	expectedCharges := []int64{int64(bytesOf(100.52)), int64(bytesOf(200.68))}
	const spread = 1572864
	filled := start.Add(35 * time.Second)
	for _, test := range []struct {
		name string
		// When the block was let go, and from when Prometheus had no
		// reading.
		letGo, missedFrom time.Time
		problems          int
	}{
		{"its block held to the step's end", ended, ended, 0},
		{"the scrapes of its last 10 s missed", ended, lines[1].Add(-15 * time.Second), 0},
		{"its block let go before the step's end", start.Add(80 * time.Second), ended, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			valueAt := func(query string, at time.Time) (float64, bool) {
				switch {
				case !at.Before(test.missedFrom):
					return 0, false
				case strings.HasPrefix(query, "container_memory_total_inactive_file_bytes"):
					return 0, true
				case !at.Before(filled) && at.Before(test.letGo):
					return bytesOf(100.43), true
				}
				return bytesOf(24.64), true
			}
			from, until := settledSpan(lines, ended, 1)
			reading := lastReading(valueAt, "", from, until)
			reading.step = 1
			problems := workingSetProblems(lines, ended, false, []stepReading{reading}, expectedCharges, spread)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleEachCgroupReadingIsTheChargeOfTheStepWhoseLineHadCome(t *testing.T) {
	// The Job's run in an earlier capture, in MiB: the lab's
	// charge, and the container's and the Pod's cgroups as the sampler
	// read them.
	inTheLab := [][3]float64{{100.52, 100.57, 100.82}, {200.68, 200.77, 201.02}, {300.91, 300.97, 301.21},
		{401.16, 401.17, 401.41}, {501.30, 501.37, 501.61}, {601.45, 601.57, 601.81}, {701.69, 701.89, 702.14},
		{801.92, 801.97, 802.21}, {902.15, 902.17, 902.41}, {1002.33, 1002.44, 1002.68}}
	const spread = 1048576
	lines, expectedCharges := stepsOf(inTheLab)
	bytesOf := func(mib float64) int64 { return int64(mib * 1048576) }
	// Readings a second into each step of the blocks that held gives (0:
	// none), as the lab's run read them.
	ramp := func(held func(step int) int) []cgroupReading {
		var readings []cgroupReading
		for step := 1; step <= 10; step++ {
			if blocks := held(step); blocks > 0 {
				readings = append(readings, cgroupReading{at: lines[step-1].Add(time.Second), heldStep: blocks,
					container: bytesOf(inTheLab[blocks-1][1]), pod: bytesOf(inTheLab[blocks-1][2])})
			}
		}
		return readings
	}
	ofEachStep := func(step int) int { return step }
	// A ramp that takes two blocks at step 6 and none at step 7: the
	// sampler, going by RssAnon, reads it once, as step 7's.
	twoBlocksAtStep6 := func(step int) int {
		switch step {
		case 6:
			return 7
		case 7:
			return 0
		}
		return step
	}
	step5sBlocksAtStep6 := func(step int) int {
		if step == 6 {
			return 5
		}
		return step
	}
	from := func(first int) func(int) int {
		return func(step int) int {
			if step < first {
				return 0
			}
			return step
		}
	}
	withPodBelowItsContainer := ramp(ofEachStep)
	withPodBelowItsContainer[0].pod = withPodBelowItsContainer[0].container - 1
	withOneBeforeTheFirstLine := append(ramp(ofEachStep), cgroupReading{at: lines[0].Add(-time.Second), heldStep: 1,
		container: bytesOf(inTheLab[0][1]), pod: bytesOf(inTheLab[0][2])})
	withPodFarAboveItsContainer := ramp(ofEachStep)
	withPodFarAboveItsContainer[5].pod = withPodFarAboveItsContainer[5].container + 2*1048576
	// Nothing read before the first line: no charge to stray from, and in
	// no step all the same.
	withNothingBeforeTheFirstLine := append(ramp(ofEachStep), cgroupReading{at: lines[0].Add(-time.Second), heldStep: 1})
	for _, test := range []struct {
		name     string
		readings []cgroupReading
		problems int
	}{
		{"the lab's run", ramp(ofEachStep), 0},
		{"two blocks at step 6 and none at step 7", ramp(twoBlocksAtStep6), 1},
		{"a reading in step 6 of step 5's blocks", ramp(step5sBlocksAtStep6), 1},
		{"a Pod's cgroup of less than its container's", withPodBelowItsContainer, 1},
		{"readings in steps 6 to 10 only", ramp(from(6)), 0},
		{"readings in steps 7 to 10 only", ramp(from(7)), 1},
		{"no reading in the last step", ramp(func(step int) int { return step % 10 }), 1},
		{"a reading before the first line", withOneBeforeTheFirstLine, 1},
		{"a Pod's cgroup of 2 MiB more than its container's", withPodFarAboveItsContainer, 1},
		{"a reading of nothing before the first line", withNothingBeforeTheFirstLine, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			if problems := cgroupProblems(test.readings, lines, expectedCharges, spread); len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleAnAlertComesInItsStepWithinHalfAMinuteOfItsCause(t *testing.T) {
	start := time.Date(2026, 12, 25, 9, 0, 0, 0, time.UTC)
	var lines []time.Time
	for step := range 5 {
		lines = append(lines, start.Add(time.Duration(step)*time.Minute))
	}
	// The OOM Pod's two alerts, as the unit tests' rows give them.
	nearLimit := expectedAlert{name: "ContainerMemoryNearLimit", step: 4, pending: 3 * time.Minute,
		firing: 3*time.Minute + 15*time.Second}
	killed := expectedAlert{name: "ContainerOOMKilled", step: 5, firing: 4*time.Minute + 5*time.Second, neverPending: true}
	at := func(step int, seconds float64) time.Time {
		return lines[step-1].Add(time.Duration(seconds * float64(time.Second)))
	}
	var never time.Time
	for _, test := range []struct {
		name                   string
		alert                  expectedAlert
		cause, pending, firing time.Time
		problems               int
	}{
		// From the lab's capture of the OOM Pod: step 4's charge recorded
		// 3 s into it, the kill 2 s into step 5.
		{"pending 13.5 s into its step, firing 15 s later", nearLimit, at(4, 3), at(4, 13.5), at(4, 28.5), 0},
		{"pending 44 s into its step", nearLimit, at(4, 3), at(4, 44), at(4, 59), 1},
		{"pending in the step before", nearLimit, at(4, 3), at(3, 50), at(4, 5), 1},
		{"a fill that a busy host slowed, recorded 38 s into its step, pending 45 s into it", nearLimit,
			at(4, 38), at(4, 45), at(5, 0), 0},
		{"pending in the step after", nearLimit, at(4, 45), at(5, 2), at(5, 17), 1},
		{"its step's charge never recorded", nearLimit, never, at(4, 13.5), at(4, 28.5), 1},
		{"firing two evaluations after the rule's wait", nearLimit, at(4, 3), at(4, 10), at(4, 35), 1},
		{"firing sooner than the rule's wait", nearLimit, at(4, 3), at(4, 10), at(4, 20), 1},
		{"firing at once, 10.3 s after the kill's line", killed, at(5, 2), never, at(5, 10.3), 0},
		{"pending first, then firing 170 s after the line", killed, at(5, 2), at(5, 5), at(5, 170), 2},
		{"not firing", killed, at(5, 2), never, never, 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems := alertProblems(test.alert, lines, test.cause, test.pending, test.firing)
			if len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
}

func TestRuleAStepWithNoScrapeIsUnobservedAndAWrongOutcomeFails(t *testing.T) {
	// The OOM Pod's run in the lab, in MiB as in the Job's test above, and
	// its two alerts as its capture gave them: step 4's charge recorded 3 s
	// into it, the near-limit alert pending 13.5 s into it and firing 15 s
	// later, the kill 2 s into step 5 and its alert 8.3 s after it.
	inTheLab := [][3]float64{{100.52, 100.43, 100.41}, {200.68, 200.63, 200.61}, {300.91, 300.83, 300.81},
		{401.16, 401.03, 401.01}, {501.30, 501.23, 501.21}}
	const spread = 1048576
	lines, expectedCharges := stepsOf(inTheLab)
	at := func(step int, seconds float64) time.Time {
		return lines[step-1].Add(time.Duration(seconds * float64(time.Second)))
	}
	var never time.Time
	readings := func(change func(map[int]*stepReading)) []stepReading {
		byStep := map[int]*stepReading{}
		for step := 1; step <= 4; step++ {
			byStep[step] = &stepReading{step: step, at: at(step, 55), usage: float64(int64(inTheLab[step-1][1] * 1048576)),
				workingSet: float64(int64(inTheLab[step-1][2] * 1048576)), read: true, scrapes: 5}
		}
		change(byStep)
		var all []stepReading
		for step := 1; step <= 4; step++ {
			all = append(all, *byStep[step])
		}
		return all
	}
	noScrapeIn := func(steps ...int) func(map[int]*stepReading) {
		return func(byStep map[int]*stepReading) {
			for _, step := range steps {
				*byStep[step] = stepReading{step: step, at: at(step, 30)}
			}
		}
	}
	asRead := func(map[int]*stepReading) {}
	nearLimit := expectedAlert{name: "ContainerMemoryNearLimit", step: 4, pending: 3 * time.Minute,
		firing: 3*time.Minute + 15*time.Second}
	killed := expectedAlert{name: "ContainerOOMKilled", step: 5, firing: 4*time.Minute + 5*time.Second, neverPending: true}
	alerts := func(nearLimitPending, nearLimitFiring, killedFiring time.Time) []alertSeen {
		return []alertSeen{{nearLimit, at(4, 3), nearLimitPending, nearLimitFiring}, {killed, at(5, 2), never, killedFiring}}
	}
	asTheyCame := alerts(at(4, 13.5), at(4, 28.5), at(5, 10.3))
	for _, test := range []struct {
		name                 string
		readings             []stepReading
		alerts               []alertSeen
		problems, unobserved int
	}{
		{"the lab's run", readings(asRead), asTheyCame, 0, 0},
		{"no scrape in step 2", readings(noScrapeIn(2)), asTheyCame, 0, 1},
		{"a wrong reading: step 2's charge is step 1's", readings(func(byStep map[int]*stepReading) {
			byStep[2].usage, byStep[2].workingSet = byStep[1].usage, byStep[1].workingSet
		}), asTheyCame, 1, 0},
		{"no scrape in step 4, and its near-limit alert missing", readings(noScrapeIn(4)),
			alerts(never, never, at(5, 10.3)), 0, 2},
		{"step 4 read, and its near-limit alert missing", readings(asRead), alerts(never, never, at(5, 10.3)), 1, 0},
		{"no scrape in step 4 after its alert fired", readings(noScrapeIn(4)), asTheyCame, 0, 1},
		{"no scrape in step 4, its alert pending in it and firing in step 5", readings(noScrapeIn(4)),
			alerts(at(4, 13.5), at(5, 5), at(5, 10.3)), 0, 2},
		{"no scrape in step 4, its alert pending in step 3", readings(noScrapeIn(4)),
			alerts(at(3, 40), at(3, 55), at(5, 10.3)), 1, 1},
		{"no scrape in step 4, and the kill's alert, of kube-state-metrics, missing", readings(noScrapeIn(4)),
			alerts(at(4, 13.5), at(4, 28.5), never), 1, 1},
		{"no scrape in step 2, and step 4's near-limit alert missing", readings(noScrapeIn(2)),
			alerts(never, never, at(5, 10.3)), 1, 1},
		{"scrapes in step 4 but no charge and working set, and its alert missing", readings(func(byStep map[int]*stepReading) {
			byStep[4].read, byStep[4].scrapes = false, 2
		}), alerts(never, never, at(5, 10.3)), 2, 0},
	} {
		t.Run(test.name, func(t *testing.T) {
			problems, unobserved := viewVerdict(promView{lines: lines, ended: at(5, 2), readings: test.readings,
				alerts: test.alerts}, expectedCharges, spread)
			if len(problems) != test.problems || len(unobserved) != test.unobserved {
				t.Errorf("%d problems and %d unobserved, not %d and %d: %q %q", len(problems), len(unobserved),
					test.problems, test.unobserved, problems, unobserved)
			}
		})
	}
}

// stepsOf are the lines of a run in the lab whose steps came a minute apart,
// and the lab's charge of each step in bytes, from the first of each row's
// figures in MiB.
func stepsOf(inTheLab [][3]float64) ([]time.Time, []int64) {
	start := time.Date(2026, 12, 25, 9, 0, 0, 0, time.UTC)
	var lines []time.Time
	var charges []int64
	for step, figures := range inTheLab {
		lines = append(lines, start.Add(time.Duration(step)*time.Minute))
		charges = append(charges, int64(figures[0]*1048576))
	}
	return lines, charges
}
