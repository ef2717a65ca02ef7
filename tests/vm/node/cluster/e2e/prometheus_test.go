package e2e

import (
	"context"
	"encoding/json"
	"fmt"
	"math"
	"net/http"
	"net/url"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"

	"memramp.lab/guest/lab"
)

// The node's Prometheus, on its loopback, and what it is set to: a scrape
// and an evaluation of the rules every 5 s.
const (
	prometheusAPI      = "http://127.0.0.1:9090/api/v1/"
	scrapeInterval     = 5 * time.Second
	evaluationInterval = 5 * time.Second
	// How long after a fill the working set of its step is surely in
	// Prometheus: the kubelet's look at the cgroup, within 15 s, and the
	// scrape after it.
	workingSetSettled = 30 * time.Second
	// How late a line's time may be: the runtime stamps a line when it
	// reads it from the container, which a busy node does after the fill
	// that follows the line has begun.
	lineLate = 5 * time.Second
	// How soon an alert of a container comes after its cause was in
	// Prometheus or the API: a scrape, of kube-state-metrics after its
	// watch, and an evaluation, with room for a busy guest.
	alertComes = 30 * time.Second
	// How long after the API shows a change its alert may take to be
	// pending: kube-state-metrics' watch, a scrape and an evaluation, with
	// room for a busy guest.
	stateSeen = 30 * time.Second
)

// promSeries is one series of a query's answer: its labels and its samples.
type promSeries struct {
	labels  map[string]string
	samples []promSample
}

type promSample struct {
	at    time.Time
	value float64
}

// promQuery asks Prometheus's API a PromQL query at a moment, or over a
// range at a resolution where step is not 0, and gives its series.
func promQuery(t *testing.T, query string, from, to time.Time, step time.Duration) []promSeries {
	t.Helper()
	values := url.Values{"query": {query}}
	endpoint := "query"
	if step == 0 {
		values.Set("time", formatUnix(from))
	} else {
		endpoint = "query_range"
		values.Set("start", formatUnix(from))
		values.Set("end", formatUnix(to))
		values.Set("step", strconv.FormatFloat(step.Seconds(), 'f', -1, 64))
	}
	response, err := http.Get(prometheusAPI + endpoint + "?" + values.Encode())
	if err != nil {
		t.Fatalf("Prometheus's API: %v", err)
	}
	defer response.Body.Close()
	var answer struct {
		Status string `json:"status"`
		Error  string `json:"error"`
		Data   struct {
			Result []struct {
				Metric map[string]string `json:"metric"`
				Value  []any             `json:"value"`
				Values [][]any           `json:"values"`
			} `json:"result"`
		} `json:"data"`
	}
	if err := json.NewDecoder(response.Body).Decode(&answer); err != nil || answer.Status != "success" {
		t.Fatalf("Prometheus's answer to %s: %v %s", query, err, answer.Error)
	}
	var found []promSeries
	for _, result := range answer.Data.Result {
		series := promSeries{labels: result.Metric}
		if result.Value != nil {
			result.Values = append(result.Values, result.Value)
		}
		for _, pair := range result.Values {
			seconds, _ := pair[0].(float64)
			text, _ := pair[1].(string)
			value, err := strconv.ParseFloat(text, 64)
			if err != nil {
				t.Fatalf("Prometheus's answer to %s holds '%v'", query, pair)
			}
			at := time.Unix(0, int64(math.Round(seconds*1e3))*int64(time.Millisecond))
			series.samples = append(series.samples, promSample{at, value})
		}
		found = append(found, series)
	}
	return found
}

func formatUnix(at time.Time) string {
	return strconv.FormatFloat(float64(at.UnixMilli())/1e3, 'f', 3, 64)
}

// promValue is a query's one value at a moment, and whether it had one.
func promValue(t *testing.T, query string, at time.Time) (float64, bool) {
	found := promQuery(t, query, at, at, 0)
	if len(found) != 1 || len(found[0].samples) != 1 {
		return 0, false
	}
	return found[0].samples[0].value, true
}

// containerSelector is the labels of the memramp container of a Pod of the
// test's namespace, as the kubelet's cAdvisor gives them.
func (c *cluster) containerSelector(pod string) string {
	return fmt.Sprintf(`job="kubelet", metrics_path="/metrics/cadvisor", namespace=%q, pod=%q, container="memramp"`,
		c.namespace, pod)
}

// monitored holds what Prometheus recorded of a recipe's Pod that has
// ended to what the lab predicts: its working set at each step, and its
// alerts; and prints it for the plot. It gives what Prometheus could not
// observe of the run, "" where it saw it whole.
func (c *cluster) monitored(t *testing.T, recipe string, pod *corev1.Pod) string {
	lines := c.lineTimes(t, pod.Name)
	if len(lines) == 0 || len(pod.Status.ContainerStatuses) == 0 || pod.Status.ContainerStatuses[0].State.Terminated == nil {
		t.Fatalf("%s: %s printed no line or has not ended", recipe, pod.Name)
	}
	end := pod.Status.ContainerStatuses[0].State.Terminated
	ended := end.FinishedAt.Time
	view := promView{lines: lines, ended: ended, ranItsCourse: end.ExitCode == 0 && len(lines) == len(charges(t))}
	view.readings = c.stepReadings(t, recipe, pod.Name, view)
	view.alerts = c.podAlerts(t, recipe, pod.Name, lines, ended)
	c.plotLine(t, recipe, lines, ended, fmt.Sprintf("%s %d", end.Reason, end.ExitCode), nil)
	return c.judged(t, recipe+": "+pod.Name, view)
}

// A run's view in Prometheus: the Pod's lines, when it ended, whether it
// ran its course, the last reading of each of its whole steps, and its
// alerts that the table expects.
type promView struct {
	lines        []time.Time
	ended        time.Time
	ranItsCourse bool
	readings     []stepReading
	alerts       []alertSeen
}

// judged fails the check on each wrong outcome of a run's view, by
// viewVerdict, and gives what Prometheus could not observe of it.
func (c *cluster) judged(t *testing.T, what string, view promView) string {
	spreadBytes, _ := strconv.ParseInt(lab.Expect(t, "spread"), 10, 64)
	problems, unobserved := viewVerdict(view, charges(t), spreadBytes)
	for _, problem := range problems {
		t.Errorf("%s: %s", what, problem)
	}
	if len(unobserved) == 0 {
		return ""
	}
	return what + ": " + strings.Join(unobserved, "; ")
}

// viewVerdict judges a run's view in Prometheus. A problem is a wrong
// outcome, which fails the check at once: a reading outside the spread,
// an alert at the wrong step or too late after its cause, an alert that
// never came though Prometheus had its step's readings. What it gives as
// unobserved is no fault of the cluster's but nothing to judge by: a
// whole step with no scrape of the container over its settled span, and
// an alert of that step's working set that did not fire in it.
func viewVerdict(view promView, expectedCharges []int64, spreadBytes int64) (problems, unobserved []string) {
	problems = workingSetProblems(view.lines, view.ended, view.ranItsCourse, view.readings, expectedCharges, spreadBytes)
	unseen := map[int]bool{}
	for _, reading := range view.readings {
		if reading.unobserved() {
			unseen[reading.step] = true
			from, until := settledSpan(view.lines, view.ended, reading.step)
			unobserved = append(unobserved, fmt.Sprintf("Prometheus has no scrape of the container in step %d "+
				"(from %s to %s)", reading.step, from.Format(time.TimeOnly), until.Format(time.TimeOnly)))
		}
	}
	for _, seen := range view.alerts {
		if alertUnobserved(seen, view.lines, unseen) {
			unobserved = append(unobserved, fmt.Sprintf("%s did not fire in step %d", seen.alert.name, seen.alert.step))
			continue
		}
		for _, problem := range alertProblems(seen.alert, view.lines, seen.cause, seen.pending, seen.firing) {
			problems = append(problems, seen.alert.name+": "+problem)
		}
	}
	return problems, unobserved
}

// alertUnobserved is whether an alert is of a step that Prometheus could
// not observe: an alert of its step's working set, in an unobserved step,
// that did not fire in that step nor come before it (missing scrapes only
// hold an alert off).
func alertUnobserved(seen alertSeen, lines []time.Time, unseen map[int]bool) bool {
	if !seen.alert.ofItsStepsWorkingSet() || !unseen[seen.alert.step] {
		return false
	}
	firedInIt := !seen.firing.IsZero() && stepAt(lines, seen.firing) == seen.alert.step
	cameBefore := !seen.pending.IsZero() && stepAt(lines, seen.pending) < seen.alert.step
	return !firedInIt && !cameBefore
}

// onceMoreIfUnobserved runs a case from its start as the test runs it,
// and once more where Prometheus could not observe the first run and
// nothing of it failed; the second run alone is judged then, and one that
// Prometheus could not observe either fails the check. A run gives what
// Prometheus could not observe of it, "" where it saw it whole.
func onceMoreIfUnobserved(t *testing.T, run func(t *testing.T) string) {
	t.Helper()
	unobserved := run(t)
	switch {
	case unobserved == "":
		return
	case t.Failed():
		lab.Report("could not observe: %s; the case failed", unobserved)
		return
	}
	lab.Report("could not observe: %s; the case runs once more", unobserved)
	if again := run(t); again != "" {
		t.Errorf("could not observe the case twice: %s; and once more: %s", unobserved, again)
	}
}

// stepReadings are what Prometheus recorded of a Pod's container at the
// end of each of its whole steps, printed. A step is whole once the next
// line came, as the program fills and pauses before it prints one, and
// the last one only in a run that ran its course; a run that ends early
// ends in a fill.
func (c *cluster) stepReadings(t *testing.T, recipe, pod string, view promView) []stepReading {
	expectedCharges := charges(t)
	spreadBytes, _ := strconv.ParseInt(lab.Expect(t, "spread"), 10, 64)
	selector := c.containerSelector(pod)
	valueAt := func(query string, at time.Time) (float64, bool) { return promValue(t, query, at) }
	lines := view.lines
	var readings []stepReading
	for step := 1; step <= len(lines) && step <= len(expectedCharges); step++ {
		if step == len(lines) && !view.ranItsCourse {
			break
		}
		from, until := settledSpan(lines, view.ended, step)
		if !from.Before(until) {
			continue
		}
		reading := lastReading(valueAt, selector, from, until)
		reading.step = step
		if !reading.read {
			reading.scrapes = scrapesOf(valueAt, selector, from, until)
		}
		if reading.read {
			fmt.Printf("[ PROM     ] %s: step %d, %s into it: charge %s MiB, working set %s MiB, inactive file %s MiB; "+
				"the lab's %s MiB, give or take %s MiB\n", recipe, step, reading.at.Sub(lines[step-1]).Round(time.Second),
				mib(int64(reading.usage)), mib(int64(reading.workingSet)), mib(int64(reading.inactive)),
				mib(expectedCharges[step-1]), mib(spreadBytes))
		} else {
			fmt.Printf("[ PROM     ] %s: step %d: %d scrapes of the container from %s to %s, none with a charge and "+
				"a working set\n", recipe, step, reading.scrapes, from.Format(time.TimeOnly), until.Format(time.TimeOnly))
		}
		readings = append(readings, reading)
	}
	return readings
}

// scrapesOf is how many scrapes of a container Prometheus has from one
// moment to another: its samples of the container's charge.
func scrapesOf(valueAt func(query string, at time.Time) (float64, bool), selector string, from, until time.Time) int {
	count, _ := valueAt(fmt.Sprintf("sum(count_over_time(container_memory_usage_bytes{%s}[%dms]))", selector,
		until.Sub(from).Milliseconds()), until)
	return int(count)
}

// A step's last reading in Prometheus: its moment, the container's
// charge, working set and inactive file pages, and whether Prometheus had
// the charge and the working set; and, where it had not, how many scrapes
// of the container Prometheus has over the step's settled span.
type stepReading struct {
	step                        int
	at                          time.Time
	usage, workingSet, inactive float64
	read                        bool
	scrapes                     int
}

// unobserved is whether Prometheus has no scrape at all of the container
// over the step's settled span, as when the kubelet's cAdvisor missed it
// beside a full load: no fault of the cluster's, but nothing to judge the
// step by.
func (r stepReading) unobserved() bool {
	return !r.read && r.scrapes == 0
}

// settledSpan is when a step's working set is surely in Prometheus and its
// fill over: from its settling after the step's line until a late line's
// time before the next line or the run's end; empty for a step that ended
// first.
func settledSpan(lines []time.Time, ended time.Time, step int) (from, until time.Time) {
	until = ended
	if step < len(lines) && lines[step].Before(ended) {
		until = lines[step]
	}
	return lines[step-1].Add(workingSetSettled), until.Add(-lineLate)
}

// workingSetProblems holds the readings of a run's whole steps to the
// lab's charges: one in each, as each of a run's steps but the last of one
// that did not run its course lasts until it settled; its charge
// (container_memory_usage_bytes, the cgroup's memory.current) within the
// spread of a reading, and its working set that less the inactive file
// pages. A step with no scrape of the container is not judged here.
func workingSetProblems(lines []time.Time, ended time.Time, ranItsCourse bool, readings []stepReading,
	expectedCharges []int64, spreadBytes int64) []string {
	read := map[int]stepReading{}
	for _, reading := range readings {
		read[reading.step] = reading
	}
	var problems []string
	for step := 1; step <= len(lines) && step <= len(expectedCharges); step++ {
		if step == len(lines) && !ranItsCourse {
			break
		}
		reading, found := read[step]
		from, until := settledSpan(lines, ended, step)
		charge, spread := float64(expectedCharges[step-1]), float64(spreadBytes)
		switch {
		case !found && !from.Before(until):
			problems = append(problems, fmt.Sprintf("step %d lasted %v, less than the %v its working set takes "+
				"to settle and the %v its next line may be late", step, until.Add(lineLate).Sub(lines[step-1]),
				workingSetSettled, lineLate))
		case !found:
			problems = append(problems, fmt.Sprintf("there is no reading of step %d", step))
		case reading.unobserved():
			// Nothing to judge it by, which viewVerdict says.
		case !reading.read:
			problems = append(problems, fmt.Sprintf("Prometheus has %d scrapes of the container in step %d, and no "+
				"charge and working set at its end", reading.scrapes, step))
		case math.Abs(reading.usage-charge) > spread ||
			reading.workingSet > reading.usage || reading.workingSet < reading.usage-reading.inactive-spread:
			problems = append(problems, fmt.Sprintf("step %d: Prometheus recorded a charge of %s MiB and a working "+
				"set of %s MiB, the lab's charge is %s MiB", step, mib(int64(reading.usage)),
				mib(int64(reading.workingSet)), mib(int64(charge))))
		}
	}
	return problems
}

// lastReading is a container's charge, working set and inactive file
// pages at the last moment, a scrape interval apart from one moment back
// to another, at which Prometheus has the charge and the working set: a
// scrape made while the kubelet's cAdvisor missed the container leaves its
// series stale until the next one. Where none has them, it is the last
// moment tried. The last, as a fill that a busy node slows may take much
// of a step.
func lastReading(valueAt func(query string, at time.Time) (float64, bool), selector string,
	from, until time.Time) stepReading {
	var reading stepReading
	for reading.at = until; ; reading.at = reading.at.Add(-scrapeInterval) {
		var hasUsage, hasWorkingSet bool
		reading.usage, hasUsage = valueAt("container_memory_usage_bytes{"+selector+"}", reading.at)
		reading.workingSet, hasWorkingSet = valueAt("container_memory_working_set_bytes{"+selector+"}", reading.at)
		if reading.read = hasUsage && hasWorkingSet; reading.read || reading.at.Add(-scrapeInterval).Before(from) {
			break
		}
	}
	reading.inactive, _ = valueAt("container_memory_total_inactive_file_bytes{"+selector+"}", reading.at)
	return reading
}

// expectedAlert is a row of the alerts that the rules' unit tests hold
// them to, for a recipe: the step its Pod is in when it is pending and
// firing (0: none, as for the autoscaler's), and the minutes of the
// unit tests' series, whose difference is the rule's wait.
type expectedAlert struct {
	name            string
	step            int
	pending, firing time.Duration
	neverPending    bool
	neverFiring     bool
}

func expectedAlerts(t *testing.T, recipe string) []expectedAlert {
	t.Helper()
	_, rows := lab.Rows(t, filepath.Join(lab.Disk, "alerts.tsv"))
	var found []expectedAlert
	for _, row := range rows {
		if row["recipe"] != recipe {
			continue
		}
		alert := expectedAlert{name: row["alert"], neverPending: row["pending"] == "-", neverFiring: row["firing"] == "-"}
		alert.step, _ = strconv.Atoi(row["step"])
		alert.pending, _ = time.ParseDuration(row["pending"])
		alert.firing, _ = time.ParseDuration(row["firing"])
		found = append(found, alert)
	}
	if len(found) == 0 {
		t.Fatalf("alerts.tsv has no alerts of %s", recipe)
	}
	return found
}

// wait is how long a rule holds its alert pending, as the unit tests' rows
// give it.
func (a expectedAlert) wait() time.Duration {
	if a.neverPending {
		return 0
	}
	return a.firing - a.pending
}

// alertTimes are the first evaluations at which Prometheus had an alert of
// a selector pending and firing, from its ALERTS series, to the second;
// zero where it had none.
func alertTimes(t *testing.T, selector string, from, to time.Time) (pending, firing time.Time) {
	for _, series := range promQuery(t, "ALERTS{"+selector+"}", from, to, time.Second) {
		if len(series.samples) == 0 {
			continue
		}
		switch series.labels["alertstate"] {
		case "pending":
			pending = series.samples[0].at
		case "firing":
			firing = series.samples[0].at
		}
	}
	return pending, firing
}

// ofItsStepsWorkingSet is whether an alert is of its step's working set,
// which the kubelet's cAdvisor gives, and timed by its step's charge: a
// rule that waits, as the near-limit alert. One that fires at once, as the
// kill's, is of the run's end, which kube-state-metrics gives.
func (a expectedAlert) ofItsStepsWorkingSet() bool {
	return !a.neverPending
}

// An alert of a row of the table as Prometheus showed it: the row, its
// cause, and its first pending and firing evaluations.
type alertSeen struct {
	alert                  expectedAlert
	cause, pending, firing time.Time
}

// podAlerts are Prometheus's alerts of a Pod's container for the table's
// rows of its recipe, each printed. An alert where the row gives none, from
// the Pod's first line to well after it ended, fails the check at once.
func (c *cluster) podAlerts(t *testing.T, recipe, pod string, lines []time.Time, ended time.Time) []alertSeen {
	if len(lines) == 0 {
		t.Fatalf("%s: %s printed no line", recipe, pod)
	}
	selector := fmt.Sprintf(`namespace=%q, pod=%q, container="memramp"`, c.namespace, pod)
	var alerts []alertSeen
	for _, alert := range expectedAlerts(t, recipe) {
		alertSelector := fmt.Sprintf(`alertname=%q, %s`, alert.name, selector)
		if alert.neverFiring {
			time.Sleep(time.Until(ended.Add(stateSeen)))
			pending, firing := alertTimes(t, alertSelector, lines[0], ended.Add(stateSeen))
			fmt.Printf("[ ALERT    ] %s: %s for %s: none expected, pending: %v, firing: %v\n", recipe, alert.name, pod,
				!pending.IsZero(), !firing.IsZero())
			if !pending.IsZero() || !firing.IsZero() {
				t.Errorf("%s: %s came for %s", recipe, alert.name, pod)
			}
			continue
		}
		seen := alertSeen{alert: alert, cause: ended}
		lab.Eventually(3*time.Minute, func() bool {
			seen.pending, seen.firing = alertTimes(t, alertSelector, lines[0], time.Now())
			return !seen.firing.IsZero()
		})
		if alert.ofItsStepsWorkingSet() {
			seen.cause = c.chargeRecorded(t, pod, lines, ended, alert.step)
		}
		fmt.Printf("[ ALERT    ] %s: %s for %s: pending at %s, firing at %s; expected step %d, %s apart; its cause at %s\n",
			recipe, alert.name, pod, intoStep(lines, seen.pending), intoStep(lines, seen.firing), alert.step,
			alert.wait(), intoStep(lines, seen.cause))
		alerts = append(alerts, seen)
	}
	return alerts
}

// chargeRecorded is the first moment, to the second, at which Prometheus
// had the charge of a step of a Pod's container within the spread of the
// lab's, from its line until the next or the run's end: its fill's end as
// Prometheus saw it. Zero where it had none, or the Pod printed no line of
// the step.
func (c *cluster) chargeRecorded(t *testing.T, pod string, lines []time.Time, ended time.Time, step int) time.Time {
	expectedCharges := charges(t)
	if step < 1 || step > len(lines) || step > len(expectedCharges) {
		return time.Time{}
	}
	spreadBytes, _ := strconv.ParseInt(lab.Expect(t, "spread"), 10, 64)
	until := ended
	if step < len(lines) {
		until = lines[step]
	}
	for _, series := range promQuery(t, "container_memory_usage_bytes{"+c.containerSelector(pod)+"}", lines[step-1],
		until, time.Second) {
		for _, sample := range series.samples {
			if sample.value >= float64(expectedCharges[step-1]-spreadBytes) {
				return sample.at
			}
		}
	}
	return time.Time{}
}

// intoStep is a moment as the step of the lines given it fell in and the
// time since that step's line.
func intoStep(lines []time.Time, at time.Time) string {
	step := stepAt(lines, at)
	if at.IsZero() || step == 0 {
		return "never"
	}
	return fmt.Sprintf("step %d, %.1f s after its line", step, at.Sub(lines[step-1]).Seconds())
}

// alertProblems: an alert of a container comes in the row's step, within
// alertComes of its cause (its step's fill as Prometheus recorded it, or
// for a rule that waits for nothing the run's end): pending, and firing
// the rule's wait later; or, for a rule that waits for nothing, firing at
// once, never pending.
func alertProblems(alert expectedAlert, lines []time.Time, cause, pending, firing time.Time) []string {
	if firing.IsZero() {
		return []string{"it did not fire"}
	}
	if alert.step < 1 || alert.step > len(lines) {
		return []string{fmt.Sprintf("it fired at %s, and the Pod printed no line of step %d", intoStep(lines, firing),
			alert.step)}
	}
	if cause.IsZero() {
		return []string{fmt.Sprintf("Prometheus never had step %d's charge, to time the alert by", alert.step)}
	}
	var problems []string
	came, what := pending, "pending"
	if alert.neverPending {
		came, what = firing, "firing"
		if !pending.IsZero() {
			problems = append(problems, fmt.Sprintf("it was pending at %s, and its rule waits for nothing",
				intoStep(lines, pending)))
		}
	}
	if came.IsZero() || stepAt(lines, came) != alert.step || came.After(cause.Add(alertComes)) {
		problems = append(problems, fmt.Sprintf("it was %s at %s, not in step %d within %v of its cause at %s", what,
			intoStep(lines, came), alert.step, alertComes, intoStep(lines, cause)))
	}
	if !alert.neverPending {
		problems = append(problems, waitProblems(alert, pending, firing)...)
	}
	return problems
}

// waitedAsTheRuleSays holds the time between an alert's pending and its
// firing to the rule's wait, by waitProblems.
func (c *cluster) waitedAsTheRuleSays(t *testing.T, what string, alert expectedAlert, pending, firing time.Time) {
	for _, problem := range waitProblems(alert, pending, firing) {
		t.Errorf("%s: %s", what, problem)
	}
}

// waitProblems: an alert fired the rule's wait after it was pending, up to
// an evaluation more.
func waitProblems(alert expectedAlert, pending, firing time.Time) []string {
	waited := firing.Sub(pending)
	if pending.IsZero() || waited < alert.wait() || waited > alert.wait()+evaluationInterval+time.Second {
		return []string{fmt.Sprintf("it fired %v after it was pending, not %v (or an evaluation more)", waited,
			alert.wait())}
	}
	return nil
}

// autoscalerMonitored holds Prometheus's alert of the autoscaler at its
// maximum to the table's row: pending once the API shows it at its
// maximum, within the looks of kube-state-metrics and of Prometheus, and
// firing the rule's wait later; and the working set of its first Pod at
// each step so far. It prints what Prometheus recorded, for the plot, and
// gives what Prometheus could not observe of the first Pod, "" where it saw
// its steps whole.
func (c *cluster) autoscalerMonitored(t *testing.T, first string, lines []time.Time, maximum int32) string {
	const recipe = "deployment-hpa.yaml"
	var reached time.Time
	if !lab.Eventually(podBound, func() bool {
		hpa, err := c.client.AutoscalingV2().HorizontalPodAutoscalers(c.namespace).Get(context.Background(), deployment,
			metav1.GetOptions{})
		reached = time.Now()
		return err == nil && hpa.Status.CurrentReplicas >= maximum
	}) {
		t.Fatalf("the API did not show the autoscaler at its maximum of %d within %v", maximum, podBound)
	}
	for _, alert := range expectedAlerts(t, recipe) {
		what := recipe + ": " + alert.name
		selector := fmt.Sprintf(`alertname=%q, namespace=%q, horizontalpodautoscaler=%q`, alert.name, c.namespace, deployment)
		var pending, firing time.Time
		lab.Eventually(alert.wait()+3*time.Minute, func() bool {
			pending, firing = alertTimes(t, selector, lines[0], time.Now())
			return !firing.IsZero()
		})
		// The poll saw the maximum within a second of the API's showing it.
		fmt.Printf("[ ALERT    ] %s: the API showed %d replicas at %s; pending %.1f s after it, firing %.1f s after; "+
			"expected %v apart\n", what, maximum, reached.Format(time.RFC3339), pending.Sub(reached).Seconds(),
			firing.Sub(reached).Seconds(), alert.wait())
		if pending.IsZero() || pending.Before(reached.Add(-2*time.Second)) || pending.After(reached.Add(stateSeen)) {
			t.Errorf("%s: pending at %v, not within %v of the API's showing its maximum at %v", what, pending,
				stateSeen, reached)
		}
		c.waitedAsTheRuleSays(t, what, alert, pending, firing)
	}
	// The first Pod's lines since, up to its tenth, after which the
	// Deployment starts it again.
	if since := c.lineTimes(t, first); len(since) > len(lines) {
		lines = since
	}
	view := promView{lines: lines, ended: time.Now()}
	view.readings = c.stepReadings(t, recipe, first, view)
	c.plotLine(t, recipe, lines, view.ended, "", map[string]string{"replicas": fmt.Sprintf(
		`kube_horizontalpodautoscaler_status_current_replicas{job="kube-state-metrics", namespace=%q}`, c.namespace)})
	return c.judged(t, recipe+": "+first, view)
}

// plotLine prints what Prometheus recorded of a recipe's Pods, on a line
// that docs/plot-ramp draws from a capture of the console: each Pod's
// working set every 5 s, their limit, the first Pod's lines, its end and
// how it ended ("" while it runs), when each alert was first pending and
// firing, and any series more that the recipe's plot shows.
func (c *cluster) plotLine(t *testing.T, recipe string, lines []time.Time, ended time.Time, end string,
	more map[string]string) {
	from, to := lines[0].Add(-10*time.Second), ended.Add(30*time.Second)
	plot := map[string]any{"recipe": recipe, "from": from.Unix(), "lines": unixTimes(lines), "ended": ended.Unix(),
		"end": end}
	workingSets := map[string][][2]float64{}
	for _, series := range promQuery(t, fmt.Sprintf(
		`container_memory_working_set_bytes{job="kubelet", metrics_path="/metrics/cadvisor", namespace=%q, container="memramp"}`,
		c.namespace), from, to, 5*time.Second) {
		workingSets[series.labels["pod"]] = pairs(series.samples)
	}
	plot["working_set"] = workingSets
	if limit, ok := promValue(t, fmt.Sprintf(
		`max(kube_pod_container_resource_limits{job="kube-state-metrics", namespace=%q, resource="memory"})`,
		c.namespace), lines[0].Add(workingSetSettled)); ok {
		plot["limit"] = limit
	}
	alerts := map[string]map[string]float64{}
	for _, series := range promQuery(t, fmt.Sprintf("ALERTS{namespace=%q}", c.namespace), from, to, time.Second) {
		name := series.labels["alertname"]
		if alerts[name] == nil {
			alerts[name] = map[string]float64{}
		}
		alerts[name][series.labels["alertstate"]] = float64(series.samples[0].at.Unix())
	}
	plot["alerts"] = alerts
	for name, query := range more {
		for _, series := range promQuery(t, query, from, to, 5*time.Second) {
			plot[name] = pairs(series.samples)
		}
	}
	text, err := json.Marshal(plot)
	if err != nil {
		t.Fatalf("the plot's data: %v", err)
	}
	fmt.Printf("[ PLOT     ] %s\n", text)
}

func unixTimes(times []time.Time) []float64 {
	var seconds []float64
	for _, at := range times {
		seconds = append(seconds, float64(at.UnixMilli())/1e3)
	}
	return seconds
}

func pairs(samples []promSample) [][2]float64 {
	var found [][2]float64
	for _, sample := range samples {
		found = append(found, [2]float64{float64(sample.at.Unix()), sample.value})
	}
	return found
}
