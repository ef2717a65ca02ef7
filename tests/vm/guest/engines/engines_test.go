// memramp's images under the container engines, podman and Docker, as their
// users run them: loaded from the archive, run and stopped, under a memory
// limit, with a reader that goes, and stopped by Ctrl-C at a terminal. Each
// test is a table over the engines; a boot names the engine it runs
// (TestLimits/docker).
package engines

import (
	"bufio"
	"bytes"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	"memramp.lab/guest/lab"
)

var engines = []string{"podman", "docker"}

// forEachEngine runs a test for each engine, with Docker and containerd
// started where the test is Docker's.
func forEachEngine(t *testing.T, test func(t *testing.T, e engine)) {
	for _, cli := range engines {
		t.Run(cli, func(t *testing.T) {
			if cli == "docker" {
				lab.Output(t, "systemctl", "start", "containerd", "docker")
			}
			test(t, engine{cli})
		})
	}
}

type engine struct {
	cli string
}

// runtime is the engine as the lab's runtimes.tsv names it in the first
// cell of its row: "podman 4.3.1", "Docker 26.1.5".
func (e engine) runtime(t *testing.T) string {
	if e.cli == "podman" {
		return "podman " + strings.Fields(lab.Output(t, "podman", "--version"))[2]
	}
	version := lab.Output(t, "docker", "version", "--format", "{{.Server.Version}}")
	return "Docker " + strings.SplitN(version, "+", 2)[0]
}

// expected is what the lab's data says the engine shows, by its column.
func (e engine) expected(t *testing.T, column string) string {
	return lab.Value(t, "runtimes.tsv", e.runtime(t), column)
}

func (e engine) expectedNumber(t *testing.T, column string) int {
	value := e.expected(t, column)
	number, err := strconv.Atoi(value)
	if err != nil {
		t.Fatalf("runtimes.tsv's %s is '%s', not a number", column, value)
	}
	return number
}

func (e engine) output(t *testing.T, arguments ...string) string {
	return lab.Output(t, e.cli, arguments...)
}

func (e engine) inspect(t *testing.T, container, template string) string {
	return e.output(t, "inspect", "--format", template, container)
}

// remove takes a container away once the test is over, whatever it found.
func (e engine) remove(t *testing.T, container string) {
	exec.Command(e.cli, "rm", "-f", container).Run()
	t.Cleanup(func() { exec.Command(e.cli, "rm", "-f", container).Run() })
}

// images are the release image and the short-pause one, and the command
// that loads each from its archive on the data disk, as the lab's data
// gives it for the release image: a program and its arguments, run without
// a shell.
type images struct {
	release, shortPause string
	loads               [][]string
}

func (e engine) images(t *testing.T) images {
	release, releaseArchive := lab.Setting(t, "release_image"), lab.Setting(t, "release_archive")
	shortPause, shortPauseArchive := lab.Setting(t, "short_pause_image"), lab.Setting(t, "short_pause_archive")
	load := strings.Fields(e.expected(t, "load"))
	if len(load) == 0 || (load[0] != e.cli && load[0] != "skopeo") {
		t.Fatalf("the lab's data loads %s's images with '%s', which is neither %s nor skopeo", e.cli, strings.Join(load, " "), e.cli)
	}
	var shortPauseLoad []string
	for _, word := range load {
		word = strings.ReplaceAll(word, releaseArchive, shortPauseArchive)
		shortPauseLoad = append(shortPauseLoad, strings.ReplaceAll(word, release, shortPause))
	}
	return images{release, shortPause, [][]string{load, shortPauseLoad}}
}

// loaded gives the images, loaded from their archives for the test, so
// that it runs what the archives hold whatever another test left.
func (e engine) loaded(t *testing.T) images {
	images := e.images(t)
	for _, load := range images.loads {
		e.load(t, load)
	}
	return images
}

func (e engine) load(t *testing.T, load []string) {
	command := exec.Command(load[0], load[1:]...)
	command.Dir = lab.Disk
	if output, err := command.CombinedOutput(); err != nil {
		t.Fatalf("%s: %v: %s", strings.Join(load, " "), err, output)
	}
}

// Both images, loaded as the lab's data says the engine loads an OCI
// archive; where that is not its own load command, its own is shown to fail.
func TestLoad(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		images := e.images(t)
		exec.Command(e.cli, "rmi", "-f", images.release, images.shortPause).Run()
		load := strings.Join(images.loads[0], " ")
		if !strings.HasPrefix(load, e.cli+" load") {
			own := exec.Command(e.cli, "load", "-i", lab.Setting(t, "release_archive"))
			own.Dir = lab.Disk
			output, err := own.CombinedOutput()
			if err == nil {
				t.Fatalf("%s load -i took the archive, the lab's data says: %s", e.cli, load)
			}
			lines := strings.Split(strings.TrimSpace(string(output)), "\n")
			lab.Report("%s: %s load -i %s failed: %s", e.cli, e.cli, lab.Setting(t, "release_archive"), lines[len(lines)-1])
		}
		for _, load := range images.loads {
			e.load(t, load)
		}
		if err := exec.Command(e.cli, "image", "inspect", images.release, images.shortPause).Run(); err != nil {
			t.Fatalf("the images are not there after: %s", load)
		}
		lab.Report("%s: %s loaded the archive with: %s", e.cli, e.runtime(t), load)
	})
}

// The release image's first line under run; and stop in its first pause,
// which SIGTERM ends at once with 143, before stop's 10 s timeout would
// send SIGKILL.
func TestRunAndStop(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		images := e.loaded(t)
		e.remove(t, "memramp-first")
		started := time.Now()
		first := exec.Command(e.cli, "run", "--rm", "--name", "memramp-first", "--network", "none", images.release)
		output, err := first.StdoutPipe()
		if err != nil {
			t.Fatal(err)
		}
		if err := first.Start(); err != nil {
			t.Fatal(err)
		}
		line := lab.ReadLine(output, 300*time.Second)
		took := time.Since(started)
		exec.Command(e.cli, "kill", "memramp-first").Run()
		first.Wait()
		lab.Report("%s: %s run printed '%s' %d ms after it was started", e.cli, e.cli, line, took.Milliseconds())
		if line != lab.FirstLine {
			t.Fatalf("%s run's first line was '%s'", e.cli, line)
		}

		e.remove(t, "memramp-stop")
		e.output(t, "run", "-d", "--name", "memramp-stop", "--network", "none", images.release)
		if !lab.Eventually(300*time.Second, func() bool { return lab.HasFirstLine(e.cli, "logs", "memramp-stop") }) {
			t.Fatal("no first line in the container's log within 300 s")
		}
		memramp := e.memramp(t, "memramp-stop")
		memrampStarted := memramp.AsleepInFirstPause(t)
		ended := memramp.WatchEnd()
		sent := time.Now()
		e.output(t, "stop", "memramp-stop")
		stopped := time.Since(sent)
		lab.EndedAtOnce(t, memrampStarted, sent, ended, e.cli+" stop")
		status := e.inspect(t, "memramp-stop", "{{.State.ExitCode}}")
		lab.Report("%s: %s stop (timeout 10 s) ended it in %d ms, exit status %s", e.cli, e.cli, stopped.Milliseconds(), status)
		if expected := e.expected(t, "stop"); status != expected {
			t.Errorf("%s stop gave %s, not %s", e.cli, status, expected)
		}
	})
}

// memramp, the container's one process, as the engine gives its PID.
func (e engine) memramp(t *testing.T, container string) lab.Memramp {
	pid, err := strconv.Atoi(e.inspect(t, container, "{{.State.Pid}}"))
	if err != nil || pid <= 0 {
		t.Fatalf("%s gives no PID of %s", e.cli, container)
	}
	return lab.Memramp{PID: pid}
}

// The short-pause image under a 450 MiB limit without swap, as docs/lab.md
// says: its lines, its status, the kernel's count of OOM kills and what the
// engine recorded; under Docker, containerd sees the kernel's kill as its
// task's event.
func TestLimits(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		images := e.loaded(t)
		lines, status := e.expectedNumber(t, "limit_lines"), e.expectedNumber(t, "limit_status")
		field, value := e.expected(t, "oom_field"), e.expected(t, "oom_value")
		var events *containerdEvents
		if e.cli == "docker" {
			events = watchContainerd(t)
		}
		e.remove(t, "memramp-oom")
		killsBefore := lab.OOMKills(t)
		output, _ := exec.Command(e.cli, "run", "--name", "memramp-oom", "--network", "none", "--memory", "450m",
			"--memory-swap", "450m", images.shortPause).Output()
		kills := lab.OOMKills(t) - killsBefore
		ranLines := lab.CountLines(string(output))
		exitCode := e.inspect(t, "memramp-oom", "{{.State.ExitCode}}")
		recorded := e.inspect(t, "memramp-oom", "{{.State."+field+"}}")
		lab.Report("%s: run --name memramp-oom --network none --memory 450m --memory-swap 450m: %d lines, exit status %s, "+
			"%s %s; the kernel's OOM kills: %d", e.cli, ranLines, exitCode, field, recorded, kills)
		if ranLines != lines || exitCode != strconv.Itoa(status) {
			t.Errorf("not %d after %d lines", status, lines)
		}
		if kills != 1 {
			t.Errorf("the kernel counted %d OOM kills, not one", kills)
		}
		// Where the engine's own record of it does not always say the same,
		// the data says "as it comes", and the kernel's count is the proof.
		if value != "as it comes" && recorded != value {
			t.Errorf("%s is %s, the lab's data says %s", field, recorded, value)
		}
		if events != nil {
			// containerd publishes the event as it handles the kernel's
			// notice, which may come after docker run has returned.
			var oom []string
			lab.Eventually(30*time.Second, func() bool {
				oom = events.seen(" /tasks/oom ")
				return len(oom) > 0
			})
			lab.Report("docker: containerd's events: %s", strings.Join(oom, "; "))
			// Docker records OOMKilled from that event: where the data
			// takes its record as it comes, a kill that Docker recorded
			// false is one that containerd did not publish either.
			if len(oom) == 0 && (value != "as it comes" || recorded != "false") {
				t.Errorf("containerd saw no /tasks/oom event, and Docker recorded %s %s", field, recorded)
			}
		}
	})
}

// containerdEvents are the events that ctr events printed, from the moment
// it was seen to follow them.
type containerdEvents struct {
	lock  sync.Mutex
	lines []string
}

// watchContainerd follows containerd's events until the test ends. A
// program takes its time to start in a guest beside a full load, so it
// waits until the watch shows an event of its own making, a namespace made
// and removed, within 300 s.
func watchContainerd(t *testing.T) *containerdEvents {
	events := &containerdEvents{}
	command := exec.Command("ctr", "events")
	output, err := command.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := command.Start(); err != nil {
		t.Fatalf("ctr events: %v", err)
	}
	t.Cleanup(func() {
		command.Process.Kill()
		command.Wait()
	})
	go func() {
		scanner := bufio.NewScanner(output)
		for scanner.Scan() {
			events.lock.Lock()
			events.lines = append(events.lines, scanner.Text())
			events.lock.Unlock()
		}
	}()
	if !lab.Eventually(300*time.Second, func() bool {
		exec.Command("ctr", "namespaces", "create", "memramp-lab-watch").Run()
		exec.Command("ctr", "namespaces", "remove", "memramp-lab-watch").Run()
		return len(events.seen(" /namespaces/create ")) > 0
	}) {
		t.Fatal("ctr events showed no event of a namespace made within 300 s")
	}
	return events
}

// seen are the events so far whose line holds the text.
func (events *containerdEvents) seen(text string) []string {
	events.lock.Lock()
	defer events.lock.Unlock()
	var found []string
	for _, line := range events.lines {
		if strings.Contains(line, text) {
			found = append(found, strings.TrimSpace(line))
		}
	}
	return found
}

// `run … | head -n 1`: the status of the run command once its reader has
// gone, and whether the container ends with it.
func TestReaderGone(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		images := e.loaded(t)
		status, container := e.expectedNumber(t, "reader_gone_status"), e.expected(t, "reader_gone_container")
		e.remove(t, "memramp-reader")
		reader, writer, err := os.Pipe()
		if err != nil {
			t.Fatal(err)
		}
		run := exec.Command(e.cli, "run", "--name", "memramp-reader", "--network", "none", images.shortPause)
		run.Stdout = writer
		if err := run.Start(); err != nil {
			t.Fatal(err)
		}
		writer.Close()
		line := lab.ReadLine(reader, 300*time.Second)
		reader.Close()
		ranStatus := lab.ExitCode(run.Wait())
		time.Sleep(5 * time.Second)
		state := e.inspect(t, "memramp-reader", "{{.State.Status}}")
		lab.Report("%s: run | head -n 1: '%s'; the run command ended with %d; the container is %s", e.cli, line, ranStatus, state)
		if line != lab.FirstLine {
			t.Errorf("the reader read '%s'", line)
		}
		if ranStatus != status {
			t.Errorf("the run command ended with %d, not %d", ranStatus, status)
		}
		switch runsOn := state == "running"; {
		case container == "runs on" && !runsOn:
			t.Errorf("the container is %s, the lab's data says it runs on", state)
		case container != "runs on" && runsOn:
			t.Error("the container runs on, the lab's data says it ends")
		}
	})
}

// Ctrl-C typed at a terminal, in the release image's first pause: script
// gives the run command a pseudo-terminal and hands it the ^C from its
// input, which stays open until the run has ended. memramp's own end is when
// its process, the container's only one, is gone; the engine takes its own
// time to tear the container down after that.
func TestInterrupt(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		images := e.loaded(t)
		expected := e.expectedNumber(t, "interrupt")
		typescript := filepath.Join(t.TempDir(), "typescript")
		run := exec.Command("timeout", "--kill-after=10", "420", "script", "-qefc",
			e.cli+" run -it --rm --network none "+images.release, typescript)
		terminal, err := run.StdinPipe()
		if err != nil {
			t.Fatal(err)
		}
		if err := run.Start(); err != nil {
			t.Fatal(err)
		}
		defer terminal.Close()
		if !lab.Eventually(300*time.Second, func() bool {
			text, _ := os.ReadFile(typescript)
			return strings.Contains(string(text), lab.FirstLine)
		}) {
			t.Fatal("no first line at the terminal within 300 s")
		}
		memramp := lab.FindMemramp(t)
		started := memramp.AsleepInFirstPause(t)
		ended := memramp.WatchEnd()
		sent := time.Now()
		if _, err := terminal.Write([]byte{3}); err != nil {
			t.Fatalf("typing ^C: %v", err)
		}
		lab.EndedAtOnce(t, started, sent, ended, e.cli+" run -it, Ctrl-C")
		status := lab.ExitCode(run.Wait())
		lab.Report("%s: run -it, Ctrl-C at its terminal after its first line: exit status %d; the run command ended %d ms after the ^C",
			e.cli, status, time.Since(sent).Milliseconds())
		if status != expected {
			t.Errorf("Ctrl-C gave %d, not %d", status, expected)
		}
	})
}

// The image built from the sources by the README's command, as printed, in
// the source tree of the last commit. The guest has no network, so the build
// must install nothing: the engine has imported the lab's Debian base with
// the compilers under the name that the Dockerfile's BASE_IMAGE gives by
// default. The image runs memramp as the release image does, as user 65534,
// and holds the static binary alone.
func TestBuild(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		tree := t.TempDir()
		lab.Output(t, "tar", "-xf", filepath.Join(lab.Disk, lab.Setting(t, "source_archive")), "-C", tree)
		base := defaultBaseImage(t, filepath.Join(tree, "Dockerfile"))
		_, release, _ := strings.Cut(base, ":")
		e.load(t, []string{e.cli, "import", "build-base-" + release + ".tar.gz", base})

		image := "memramp"
		exec.Command(e.cli, "rmi", "-f", image).Run()
		given := lab.ReadmeCommand(t, e.cli+"-build")
		build := lab.UserCommand(t, tree, given)
		// podman starts no container for a build's RUN in this guest (did
		// not get container start message from parent), where podman run
		// starts one: its steps run in a chroot of their own instead.
		build.Env = append(os.Environ(), "BUILDAH_ISOLATION=chroot")
		started := time.Now()
		output, err := build.CombinedOutput()
		took := time.Since(started)
		if err != nil {
			t.Fatalf("%s: %v: %s", given, err, output)
		}
		size, err := strconv.ParseInt(e.output(t, "image", "inspect", "--format", "{{.Size}}", image), 10, 64)
		if err != nil {
			t.Fatalf("%s gives no size of %s", e.cli, image)
		}
		lab.Report("%s: the README's %s, on %s, took %d s; the image is %d bytes",
			e.cli, given, base, int(took.Seconds()), size)
		// The release image is under 1 MB, as container/check holds it: the
		// build stage's compilers are not in it.
		if size >= 1000000 {
			t.Errorf("the image is %d bytes, not the binary alone", size)
		}

		e.remove(t, "memramp-from-source")
		e.output(t, "run", "-d", "--name", "memramp-from-source", "--network", "none", image)
		if !lab.Eventually(300*time.Second, func() bool { return lab.HasFirstLine(e.cli, "logs", "memramp-from-source") }) {
			t.Fatalf("no first line '%s' in the container's log within 300 s: %s", lab.FirstLine,
				e.output(t, "logs", "memramp-from-source"))
		}
		first, _, _ := strings.Cut(e.output(t, "logs", "memramp-from-source"), "\n")
		user := statValue(t, "/proc/"+strconv.Itoa(e.memramp(t, "memramp-from-source").PID)+"/status", "Uid:")
		lab.Report("%s: the image built from the sources printed '%s' first, as user %d", e.cli, first, user)
		if first != lab.FirstLine {
			t.Errorf("its first line was '%s'", first)
		}
		if user != 65534 {
			t.Errorf("memramp runs as user %d, not 65534", user)
		}
	})
}

// The base image that a Dockerfile's build takes when no BASE_IMAGE is given.
func defaultBaseImage(t *testing.T, dockerfile string) string {
	text, err := os.ReadFile(dockerfile)
	if err != nil {
		t.Fatal(err)
	}
	for line := range strings.Lines(string(text)) {
		if base, found := strings.CutPrefix(strings.TrimSpace(line), "ARG BASE_IMAGE="); found {
			return base
		}
	}
	t.Fatalf("%s gives no default BASE_IMAGE", dockerfile)
	return ""
}

// What the container's cgroup is charged for memramp's file, in the first
// step's pause. The kernel charges a file's page cache to the cgroup that
// read it into the cache: with vfs storage, podman copies the image into
// each container's root, and so reads it first, not the container.
func TestPageCache(t *testing.T) {
	e := engine{"podman"}
	images := e.loaded(t)
	e.remove(t, "memramp-cache")
	e.output(t, "run", "-d", "--name", "memramp-cache", "--network", "none", "--memory", "450m", "--memory-swap", "450m",
		images.release)
	if !lab.Eventually(300*time.Second, func() bool { return lab.HasFirstLine(e.cli, "logs", "memramp-cache") }) {
		t.Fatal("no first line in the container's log within 300 s")
	}
	memramp := e.memramp(t, "memramp-cache")
	memramp.AsleepInFirstPause(t)
	cgroup := lab.CgroupOf(t, memramp.PID)
	file := statValue(t, filepath.Join(cgroup, "memory.stat"), "file")
	mapped := statValue(t, "/proc/"+strconv.Itoa(memramp.PID)+"/status", "RssFile:")
	lab.Report("podman: memramp maps %d KiB of its file (RssFile); its container's cgroup is charged %d bytes of page cache "+
		"(memory.stat file of %s)", mapped, file, cgroup)
	if mapped < 512 || mapped > 736 {
		t.Errorf("RssFile is %d KiB", mapped)
	}
	if file > 65536 {
		t.Errorf("the container's cgroup was charged %d bytes of page cache", file)
	}
}

// statValue is the number after a key at the start of a line of a file.
func statValue(t *testing.T, file, key string) int64 {
	text, err := os.ReadFile(file)
	if err != nil {
		t.Fatal(err)
	}
	for line := range strings.Lines(string(text)) {
		fields := strings.Fields(line)
		if len(fields) >= 2 && fields[0] == key {
			value, err := strconv.ParseInt(fields[1], 10, 64)
			if err == nil {
				return value
			}
		}
	}
	t.Fatalf("%s has no %s", file, key)
	return 0
}

// The README's commands for the engine, as printed, in a folder where the
// builds left the image's archive: podman loads it and runs the release
// image under 450m, which the OOM killer ends during the step and with the
// status that the lab's data gives; Docker takes it with skopeo.
func TestReadme(t *testing.T) {
	forEachEngine(t, func(t *testing.T, e engine) {
		release := e.images(t).release
		exec.Command(e.cli, "rmi", "-f", release).Run()
		folder := lab.ProjectFolder(t)
		var commands []string
		for _, name := range map[string][]string{"podman": {"podman-load", "podman-run"}, "docker": {"docker-copy"}}[e.cli] {
			commands = append(commands, lab.ReadmeCommand(t, name))
		}
		load := commands[0]
		if output, err := lab.UserCommand(t, folder, load).CombinedOutput(); err != nil {
			t.Fatalf("%s: %v: %s", load, err, output)
		}
		if err := exec.Command(e.cli, "image", "inspect", release).Run(); err != nil {
			t.Fatalf("%s has no %s after the README's %s", e.cli, release, load)
		}
		lab.Report("%s: the README's %s gave it %s", e.cli, load, release)
		for _, run := range commands[1:] {
			var output, stderr bytes.Buffer
			command := lab.UserCommand(t, folder, run)
			command.Stdout, command.Stderr = &output, &stderr
			status, lines := lab.ExitCode(command.Run()), lab.CountLines(output.String())
			lab.Report("%s: the README's %s: %d lines, exit status %d", e.cli, run, lines, status)
			if lines != e.expectedNumber(t, "limit_lines") || status != e.expectedNumber(t, "limit_status") {
				t.Errorf("not %s after %s lines: %s", e.expected(t, "limit_status"), e.expected(t, "limit_lines"), stderr.String())
			}
		}
	})
}
