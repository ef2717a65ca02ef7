package e2e

import (
	"testing"
	"time"
)

// The rules that the autoscaler's test judges the API's answers by, on
// planted looks and lines; they run on the host (-run '^TestRule').

func TestRuleReadingsAreAtMostAStepBehindAndNeverAhead(t *testing.T) {
	// Looks at each of steps 1 to 10 whose readings hold the blocks of
	// the step, less the one given.
	looksBehindBy := func(behind int, at int) []look {
		var looks []look
		for step := 1; step <= 10; step++ {
			held := step
			if step == at {
				held = step - behind
			}
			looks = append(looks, look{stepBefore: step, stepAfter: step, reading: int64(held)*blockBytes + 1048576})
		}
		return looks
	}
	for _, test := range []struct {
		name     string
		looks    []look
		problems int
	}{
		{"each reading of its step's blocks", looksBehindBy(0, 0), 0},
		{"a reading a step behind", looksBehindBy(1, 6), 0},
		{"a reading two steps behind", looksBehindBy(2, 6), 1},
		{"a reading a step ahead", looksBehindBy(-1, 6), 1},
		{"a reading taken as the next line came", []look{
			{stepBefore: 4, stepAfter: 5, reading: 4*blockBytes + 1048576}, {stepBefore: 1, stepAfter: 1, reading: blockBytes},
			{stepBefore: 2, stepAfter: 2, reading: blockBytes}, {stepBefore: 3, stepAfter: 3, reading: 2 * blockBytes},
			{stepBefore: 6, stepAfter: 6, reading: 5 * blockBytes}}, 0},
		{"readings in four steps only", looksBehindBy(0, 0)[:4], 1},
	} {
		t.Run(test.name, func(t *testing.T) {
			if problems := rampProblems(test.looks); len(problems) != test.problems {
				t.Errorf("%d problems, not %d: %q", len(problems), test.problems, problems)
			}
		})
	}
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
