package main

import (
	"os"
	"path/filepath"
	"strings"
	"testing"

	"memramp.lab/guest/lab"
)

// The lab's test programs as the data disks carry them, and the lab's data,
// which the build gives.
func programsAndData(t *testing.T) (string, string) {
	programs, data := os.Getenv("MEMRAMP_LAB_PROGRAMS"), os.Getenv("MEMRAMP_LAB_DATA")
	if programs == "" || data == "" {
		t.Fatal("MEMRAMP_LAB_PROGRAMS and MEMRAMP_LAB_DATA name no test programs and no lab data")
	}
	return programs, data
}

func TestEachCheckOfABootNamesOneTest(t *testing.T) {
	programs, data := programsAndData(t)
	_, boots := lab.Rows(t, filepath.Join(data, "boots.tsv"))
	named := 0
	for _, boot := range boots {
		if !strings.Contains(boot["disks"], "-data") {
			continue
		}
		for _, check := range strings.Split(boot["checks"], ",") {
			if _, err := testsOf(programs, strings.TrimSuffix(check, "&")); err != nil {
				t.Errorf("%s: %v", boot["boot"], err)
			}
			named++
		}
	}
	if named == 0 {
		t.Errorf("no boot of a services or cluster guest in %s", data)
	}
}

func TestAChecksWordsAreItsTest(t *testing.T) {
	programs, _ := programsAndData(t)
	for _, test := range []struct {
		check, program, run string
	}{
		{"cluster-oom-pod", "cluster.test", "^TestOOMPod$"},
		{"cluster-memory-qos", "cluster.test", "^TestMemoryQoS$"},
		{"systemd-limits", "systemd.test", "^TestLimits$"},
		{"docker-limits", "engines.test", "^TestLimits$/^docker$"},
		{"podman-run-and-stop", "engines.test", "^TestRunAndStop$/^podman$"},
		{"cluster-oom", "", ""},
		{"cluster-rule-the-swap-at-the-end", "", ""},
		{"package", "", ""},
		{"kubernetes-job", "", ""},
		{"cluster", "", ""},
	} {
		found, err := testsOf(programs, test.check)
		if found.program != test.program || found.run != test.run || (err == nil) != (test.program != "") {
			t.Errorf("%s: %s %s (%v), not %q %q", test.check, found.program, found.run, err, test.program, test.run)
		}
	}
}

func TestAChecksCasesAreThoseItsTestDeclares(t *testing.T) {
	output := []byte("=== RUN   TestResize\n@@lab cases TestResize 3@@\n@@lab cases TestOther 7@@\n")
	for _, test := range []struct {
		tests tests
		cases int
	}{
		{tests{"cluster.test", "^TestResize$", false}, 3},
		{tests{"cluster.test", "^TestJob$", false}, 1},
		{tests{"engines.test", "^TestResize$/^docker$", true}, 1},
	} {
		if cases := casesOf(test.tests, output); cases != test.cases {
			t.Errorf("%s: %d cases, not %d", test.tests.run, cases, test.cases)
		}
	}
}
