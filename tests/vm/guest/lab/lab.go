// Package lab is what the lab's Go tests share, in the services guests and the
// cluster's: the lab's data disk, with the lab's data and lab_expect, which
// holds its rules; memramp's processes as the kernel shows them; and the
// commands the tests run.
package lab

import (
	"bufio"
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"slices"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"
)

// Disk is where the guest mounts the lab's data disk.
const Disk = "/mnt/lab"

// SmallNodeAllocatable is the allocatable memory of the lab's small node, in
// bytes (1600Mi): what the lessons of scheduling, eviction and the kernel's
// OOM killer are reckoned for.
const SmallNodeAllocatable = 1677721600

// DebianContainerdNode is the setup of a node whose runtime is the guest's
// Debian package of containerd, where another node's is the lab's build.
const DebianContainerdNode = "debian-containerd-node"

// SmallNode is the setup of the node whose allocatable memory is the small
// node's.
const SmallNode = "small-node"

// MadeByKubeadm is whether kubeadm makes the node that a setup asks for:
// its control plane static Pods, with kube-proxy and CoreDNS. The small
// node's runs as plain units: its lessons are reckoned for a node without
// the requests of the system's Pods (etcd's and CoreDNS's).
func MadeByKubeadm(setup string) bool {
	return strings.HasSuffix(setup, "-node") && setup != SmallNode
}

// OlderKubernetes is the older Kubernetes release still supported that a
// setup NAME-kubernetes-node asks a node of, as the data disk's folder of
// its components (oldest-kubernetes-node: oldest-kubernetes), and whether
// the setup asks for one; the other setups' nodes run the newest.
func OlderKubernetes(setup string) (string, bool) {
	release, node := strings.CutSuffix(setup, "-node")
	return release, node && strings.HasSuffix(release, "-kubernetes")
}

// FirstLine is the line of memramp's first step.
const FirstLine = "Allocating 100Mb memory"

// Report prints a figure that a test measured, on a line of its own that
// the lab's summary gathers.
func Report(format string, arguments ...any) {
	fmt.Printf("[ SERVICES ] "+format+"\n", arguments...)
}

// Cases declares how many test cases a test runs, each subtest without
// subtests of its own: the checks program fails a check that runs another
// number of them, or more than one where its test declares none.
func Cases(t testing.TB, count int) {
	t.Helper()
	fmt.Printf("@@lab cases %s %d@@\n", t.Name(), count)
}

// Fact prints what a test measured as data for the documents: one JSON
// object on a line of its own, framed "@@lab fact NAME {...}@@", which a
// reader takes whole, where a Report's words are for a person. A fact that
// cannot be written is said instead, and goes missing from the capture.
func Fact(name string, fields map[string]any) {
	text, err := json.Marshal(fields)
	if err != nil {
		Report("the fact %s could not be written: %v", name, err)
		return
	}
	fmt.Printf("@@lab fact %s %s@@\n", name, text)
}

// Setting is a value that the data disk's maker wrote to images.env: the
// images' names and archives.
func Setting(t testing.TB, name string) string {
	t.Helper()
	text, err := os.ReadFile(filepath.Join(Disk, "images.env"))
	if err != nil {
		t.Fatalf("the data disk's settings: %v", err)
	}
	for line := range strings.Lines(string(text)) {
		if value, found := strings.CutPrefix(strings.TrimSpace(line), name+"="); found {
			return value
		}
	}
	t.Fatalf("images.env has no %s", name)
	return ""
}

// Value is the cell of a row of one of the lab's data files, by the row's
// first cell and the name of its column.
func Value(t testing.TB, file, row, column string) string {
	t.Helper()
	header, rows := Rows(t, filepath.Join(Disk, "expected", file))
	if slices.Contains(header, column) {
		for _, cells := range rows {
			if cells[header[0]] == row {
				return cells[column]
			}
		}
	}
	t.Fatalf("the lab's %s has no %s for %s", file, column, row)
	return ""
}

// Rows are the rows of a file of tab-separated values under its header
// line, each by the names of its columns; a row of another width than the
// header's fails the test.
func Rows(t testing.TB, path string) (header []string, rows []map[string]string) {
	t.Helper()
	text, err := os.ReadFile(path)
	if err != nil {
		t.Fatalf("the lab's data: %v", err)
	}
	lines := strings.Split(strings.TrimRight(string(text), "\n"), "\n")
	header = strings.Split(lines[0], "\t")
	for number, line := range lines[1:] {
		cells := strings.Split(line, "\t")
		if len(cells) != len(header) {
			t.Fatalf("%s:%d has %d cells, not the header's %d", path, number+2, len(cells), len(header))
		}
		row := map[string]string{}
		for index, name := range header {
			row[name] = cells[index]
		}
		rows = append(rows, row)
	}
	return header, rows
}

// Lesson is one of the Kubernetes lessons, as its folder's lesson.tsv under
// the data disk's deploy/kubernetes gives it: what it shows and needs, the
// commands a user runs first (run) and those after them (then), in order,
// each by a name of its own.
type Lesson struct {
	rows []map[string]string
}

func ReadLesson(t testing.TB, folder string) Lesson {
	t.Helper()
	_, rows := Rows(t, filepath.Join(Disk, "deploy", "kubernetes", folder, "lesson.tsv"))
	return Lesson{rows}
}

// Commands are the lesson's commands of a field, run or then, in order.
func (l Lesson) Commands(field string) []string {
	var commands []string
	for _, row := range l.rows {
		if row["field"] == field {
			commands = append(commands, row["value"])
		}
	}
	return commands
}

// Expect runs lab_expect on the lab's data, and gives what it printed; a
// status other than 0 fails the test, with what it said.
func Expect(t testing.TB, arguments ...string) string {
	t.Helper()
	output, err := ExpectStatus(arguments...)
	if err != nil {
		t.Fatalf("lab_expect %s: %v: %s", strings.Join(arguments, " "), err, output)
	}
	return output
}

// ExpectStatus runs lab_expect on the lab's data, and gives what it printed
// and how it ended: the data disk's, or, on the host, the lab_expect and the
// data that MEMRAMP_LAB_EXPECT and MEMRAMP_LAB_DATA name.
func ExpectStatus(arguments ...string) (string, error) {
	program, data := filepath.Join(Disk, "lab_expect"), filepath.Join(Disk, "expected")
	if named := os.Getenv("MEMRAMP_LAB_EXPECT"); named != "" {
		program, data = named, os.Getenv("MEMRAMP_LAB_DATA")
		if data == "" {
			return "", errors.New("MEMRAMP_LAB_EXPECT names a lab_expect, and MEMRAMP_LAB_DATA no data for it")
		}
	}
	if _, err := os.Stat(program); err != nil {
		return "", fmt.Errorf("%w: on the host, MEMRAMP_LAB_EXPECT and MEMRAMP_LAB_DATA name the lab_expect and the data to run", err)
	}
	command := exec.Command(program, append([]string{data}, arguments...)...)
	var output bytes.Buffer
	command.Stdout = &output
	command.Stderr = &output
	err := command.Run()
	return strings.TrimRight(output.String(), "\n"), err
}

// Output runs a command and gives its standard output and error together;
// it fails the test where the command fails.
func Output(t testing.TB, name string, arguments ...string) string {
	t.Helper()
	output, err := exec.Command(name, arguments...).CombinedOutput()
	if err != nil {
		t.Fatalf("%s %s: %v: %s", name, strings.Join(arguments, " "), err, output)
	}
	return strings.TrimRight(string(output), "\n")
}

// ExitCode is how a finished command ended: its status, or 128 and the
// signal that ended it, as a shell gives it; -1 where it did not run.
func ExitCode(err error) int {
	if err == nil {
		return 0
	}
	var exit *exec.ExitError
	if !errors.As(err, &exit) {
		return -1
	}
	if status, ok := exit.Sys().(syscall.WaitStatus); ok && status.Signaled() {
		return 128 + int(status.Signal())
	}
	return exit.ExitCode()
}

// OOMKills is the kernel's own count of the OOM killer's kills, in every cgroup.
func OOMKills(t testing.TB) int64 {
	t.Helper()
	text, err := os.ReadFile("/proc/vmstat")
	if err != nil {
		t.Fatalf("/proc/vmstat: %v", err)
	}
	for line := range strings.Lines(string(text)) {
		if value, found := strings.CutPrefix(strings.TrimSpace(line), "oom_kill "); found {
			kills, err := strconv.ParseInt(value, 10, 64)
			if err == nil {
				return kills
			}
		}
	}
	t.Fatal("/proc/vmstat has no oom_kill")
	return 0
}

// Eventually calls done every 100 ms until it says yes or the bound passes,
// which only a runtime that hangs would take.
func Eventually(bound time.Duration, done func() bool) bool {
	ctx, cancel := context.WithTimeout(context.Background(), bound)
	defer cancel()
	for {
		if done() {
			return true
		}
		select {
		case <-ctx.Done():
			return false
		case <-time.After(100 * time.Millisecond):
		}
	}
}

// HasFirstLine is whether a command's output, as a runtime's logs or a
// unit's journal give it, holds memramp's first line.
func HasFirstLine(name string, arguments ...string) bool {
	output, _ := exec.Command(name, arguments...).CombinedOutput()
	for line := range strings.Lines(string(output)) {
		if strings.TrimRight(line, "\r\n") == FirstLine {
			return true
		}
	}
	return false
}

// ReadLine reads one line within the bound, and gives it without its line
// end; what it was by then otherwise.
func ReadLine(output io.Reader, bound time.Duration) string {
	lines := make(chan string, 1)
	go func() {
		line, _ := bufio.NewReader(output).ReadString('\n')
		lines <- strings.TrimRight(line, "\r\n")
	}()
	select {
	case line := <-lines:
		return line
	case <-time.After(bound):
		return "nothing within " + bound.String()
	}
}

// CgroupOf is the cgroup v2 folder of a process.
func CgroupOf(t testing.TB, pid int) string {
	t.Helper()
	text, err := os.ReadFile(fmt.Sprintf("/proc/%d/cgroup", pid))
	if err != nil {
		t.Fatalf("the cgroup of process %d: %v", pid, err)
	}
	for line := range strings.Lines(string(text)) {
		if path, found := strings.CutPrefix(strings.TrimSpace(line), "0::"); found {
			return filepath.Join("/sys/fs/cgroup", path)
		}
	}
	t.Fatalf("process %d is in no cgroup v2", pid)
	return ""
}

// CountLines is how many of memramp's progress lines a text holds.
func CountLines(text string) int {
	count := 0
	scanner := bufio.NewScanner(strings.NewReader(text))
	for scanner.Scan() {
		if strings.HasPrefix(scanner.Text(), "Allocating ") {
			count++
		}
	}
	return count
}

// Memramp is a memramp process as the kernel shows it.
type Memramp struct {
	PID int
}

// FindMemramp waits up to 300 s for a memramp process to run, and gives the
// newest one.
func FindMemramp(t testing.TB) Memramp {
	t.Helper()
	var found Memramp
	if !Eventually(300*time.Second, func() bool {
		found = Memramp{newestMemramp()}
		return found.PID > 0
	}) {
		t.Fatal("no memramp process ran within 300 s")
	}
	return found
}

func newestMemramp() int {
	entries, _ := os.ReadDir("/proc")
	newest := 0
	for _, entry := range entries {
		pid, err := strconv.Atoi(entry.Name())
		if err != nil {
			continue
		}
		comm, err := os.ReadFile(filepath.Join("/proc", entry.Name(), "comm"))
		if err == nil && strings.TrimSpace(string(comm)) == "memramp" && pid > newest {
			newest = pid
		}
	}
	return newest
}

// Ended is whether the process has ended: gone, or a zombie that its
// parent has not reaped yet.
func (m Memramp) Ended() bool {
	stat, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", m.PID))
	if err != nil {
		return true
	}
	// The state follows the command's name, in parentheses.
	fields := strings.Fields(string(stat[bytes.LastIndexByte(stat, ')')+1:]))
	return len(fields) == 0 || fields[0] == "Z"
}

// AsleepInFirstPause waits until the process is seen asleep with its first
// block filled, and gives the moment the process started, as the kernel
// keeps it: its first pause began after it, however late the first look
// came.
func (m Memramp) AsleepInFirstPause(t testing.TB) time.Time {
	t.Helper()
	Expect(t, "asleep", strconv.Itoa(m.PID), "1", "300")
	return m.started(t)
}

// started is the moment the process started: its start in clock ticks since
// the boot, as /proc/PID/stat gives it, against the time since the boot now.
func (m Memramp) started(t testing.TB) time.Time {
	t.Helper()
	stat, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", m.PID))
	uptime, uptimeErr := os.ReadFile("/proc/uptime")
	now := time.Now()
	if err != nil || uptimeErr != nil {
		t.Fatalf("the start of process %d: %v, %v", m.PID, err, uptimeErr)
	}
	// After the command's name, in parentheses: the state is field 3 and
	// the start field 22.
	fields := strings.Fields(string(stat[bytes.LastIndexByte(stat, ')')+1:]))
	ticks, err := strconv.ParseInt(fields[22-3], 10, 64)
	if err != nil {
		t.Fatalf("the start of process %d: %v", m.PID, err)
	}
	sinceBoot, err := strconv.ParseFloat(strings.Fields(string(uptime))[0], 64)
	if err != nil {
		t.Fatalf("the time since the boot: %v", err)
	}
	// Linux counts the start in USER_HZ, 100 a second on every architecture.
	const ticksPerSecond = 100
	return now.Add(-time.Duration(sinceBoot*float64(time.Second)) + time.Duration(ticks)*time.Second/ticksPerSecond)
}

// WatchEnd looks every 10 ms, from now on, for the process's end, and gives
// the moment it saw it on the channel.
func (m Memramp) WatchEnd() <-chan time.Time {
	ended := make(chan time.Time, 1)
	go func() {
		for !m.Ended() {
			time.Sleep(10 * time.Millisecond)
		}
		ended <- time.Now()
	}()
	return ended
}

// EndedAtOnce holds a signal's ending to the lab's rule: sent well inside
// the release build's first pause, as the time since the process started
// bounds it, it ended the process at once. It waits up to 300 s for the end.
func EndedAtOnce(t testing.TB, started, sent time.Time, ended <-chan time.Time, what string) {
	t.Helper()
	var end time.Time
	select {
	case end = <-ended:
	case <-time.After(300 * time.Second):
		t.Fatalf("%s: memramp had not ended 300 s after it", what)
	}
	verdict, err := ExpectStatus("at-once", strconv.FormatInt(int64(sent.Sub(started)), 10),
		strconv.FormatInt(int64(end.Sub(sent)), 10), what)
	fmt.Println(verdict)
	if err != nil {
		t.Errorf("%s: not at once", what)
	}
}

// BootOption is what the kernel command line gives memramp.NAME, as a list.
func BootOption(name string) []string {
	commandLine, _ := os.ReadFile("/proc/cmdline")
	for _, word := range strings.Fields(string(commandLine)) {
		if value, found := strings.CutPrefix(word, "memramp."+name+"="); found && value != "" {
			return strings.Split(value, ",")
		}
	}
	return nil
}

// ReadmeCommand is the command that the README gives a user by a name
// of the data disk's deploy/commands.tsv, as the README prints it.
func ReadmeCommand(t testing.TB, name string) string {
	t.Helper()
	path := filepath.Join(Disk, "deploy", "commands.tsv")
	_, rows := Rows(t, path)
	for _, row := range rows {
		if row["name"] == name {
			return row["command"]
		}
	}
	t.Fatalf("%s has no command named %s", path, name)
	return ""
}

// UserCommand is a command given a user as a shell would run it: split
// into its words, with a word of * matched against the files of the folder
// it runs in.
func UserCommand(t testing.TB, folder, line string) *exec.Cmd {
	t.Helper()
	var words []string
	for _, word := range strings.Fields(line) {
		if !strings.Contains(word, "*") {
			words = append(words, word)
			continue
		}
		matches, err := filepath.Glob(filepath.Join(folder, word))
		if err != nil || len(matches) != 1 {
			t.Fatalf("%s matches %v in %s, not one file", word, matches, folder)
		}
		relative, _ := filepath.Rel(folder, matches[0])
		words = append(words, "./"+relative)
	}
	command := exec.Command(words[0], words[1:]...)
	command.Dir = folder
	return command
}

// ProjectFolder is a folder laid out as the project's is once the README's
// builds ran, for its commands to run in: the package and the image archive
// of the data disk under build/, where the builds write them.
func ProjectFolder(t testing.TB) string {
	t.Helper()
	folder := t.TempDir()
	packages, _ := filepath.Glob(filepath.Join(Disk, "memramp_*.deb"))
	for place, files := range map[string][]string{
		"build/package": packages,
		"build/image":   {filepath.Join(Disk, Setting(t, "release_archive"))},
	} {
		if err := os.MkdirAll(filepath.Join(folder, place), 0o755); err != nil {
			t.Fatal(err)
		}
		for _, path := range files {
			if err := os.Symlink(path, filepath.Join(folder, place, filepath.Base(path))); err != nil {
				t.Fatal(err)
			}
		}
	}
	return folder
}
