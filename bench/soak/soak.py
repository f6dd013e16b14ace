# The soak of ss: the Release server against kernel-sim playing a schedule of
# misbehaviours drawn from a seed, sampled every 10 s, with the invariants checked at
# the end. Run through scripts/soak, which builds and installs what it needs.
#   soak.py --build DIR --out DIR --minutes N [--seed S] [--lock shared|own]
# Exit code 1 when an invariant breaks; memory and idle CPU goals are only reported.
import argparse
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, 'scripts')
SAMPLE_SECONDS = 10
RATE = 10  # numbered events a second
REINIT_SECONDS = 60
REQUEST_TIMEOUT_S = 5
RUN_LIMIT_MS = 10000
QUIET_GAP_EVERY = 600  # a quiet gap of QUIET_GAP_LENGTH every this many seconds
QUIET_GAP_LENGTH = 40
TAIL_SECONDS = 40  # no events at the end, before the idle checks
# A kernel with ordinary socket buffers: a pause in its reading longer than the request
# time-out holds up the server's sending, and the server drops the link.
KERNEL_RECEIVE_KB = 256
FIRST_ID = 1000000
# Script kinds and their weights, with the event's number (cust) drawn for each.
KINDS = [
    ('read', 25, lambda r: r.choice([3001, 3001, 3002, 3003, 3004])),
    ('trivial', 14, lambda r: r.randint(1, 999)),
    ('cyrillic', 14, lambda r: r.randint(1, 999)),
    ('sleep', 12, lambda r: r.randint(5, 30)),
    ('raise', 10, lambda r: r.randint(1, 999)),
    ('commands', 8, lambda r: r.randint(100, 500)),
    ('recurse', 5, lambda r: r.randint(1, 999)),
    ('threads', 3, lambda r: r.randint(1, 999)),
    ('alloc', 2, lambda r: r.randint(40, 160)),
    ('loop', 1, lambda r: r.randint(1, 999)),
]
# The kernel's answers to reads, by object: at once, late, after the read's time-out,
# never.
STATES = ['1589 3001 1', '1589 3002 2@1500', '1589 3003 withhold',
          '1589 3004 4@%d' % (REQUEST_TIMEOUT_S * 1000 + 2000)]
# Misbehaviours: (name, mean seconds between two, how one is written).
MISBEHAVIOURS = [
    ('stall', 75, lambda r, t: [(t, 'reading off'), (t + r.uniform(1, 30), 'reading on')]),
    ('hangup', 150, lambda r, t: [(t, 'hangup')]),
    ('garbage', 45, lambda r, t: [(t, 'garbage %d' % r.randint(3, 12))]),
    ('bigframe', 90, lambda r, t: [(t, 'bigframe %d' % r.randint(4, 40))]),
    ('burst', 120, None),  # 300 events at once
]


def log(text):
    print('soak: ' + text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def in_quiet_gap(t, total):
    return t % QUIET_GAP_EVERY >= QUIET_GAP_EVERY - QUIET_GAP_LENGTH or t >= total - TAIL_SECONDS


def make_schedule(seed, seconds):
    """The timed commands of kernel-sim: events and misbehaviours, from the seed."""
    r = random.Random(seed)
    lines = []
    next_id = FIRST_ID
    weights = [k[1] for k in KINDS]

    def event(t, kind=None):
        nonlocal next_id
        name, _, cust = KINDS[[k[0] for k in KINDS].index(kind)] if kind else r.choices(KINDS, weights)[0]
        lines.append((t, 'xdev2 %d %s/%s.py CustNum=%d ZoneNum=%d' % (
            next_id, SCRIPTS, name, cust(r), r.randint(1, 8))))
        next_id += 1

    t = 0.0
    while t < seconds - TAIL_SECONDS:
        if not in_quiet_gap(t, seconds):
            event(t)
        t += 1.0 / RATE
    counts = {}
    for name, mean, write in MISBEHAVIOURS:
        # Each comes at least once, also in a short run.
        t = r.uniform(10, max(10, min(mean, seconds - TAIL_SECONDS - 40)))
        while t < seconds - TAIL_SECONDS - 30:
            if not in_quiet_gap(t, seconds):
                counts[name] = counts.get(name, 0) + 1
                if write:
                    lines.extend(write(r, t))
                else:
                    for _ in range(300):
                        event(t, r.choice(['trivial', 'cyrillic', 'read', 'sleep', 'raise']))
            t += r.expovariate(1.0 / mean)
    lines.sort(key=lambda x: x[0])
    text = []
    for t, command in lines:
        text.append('at %.3f' % t)
        text.append(command)
    return '\n'.join(text) + '\n', counts, next_id - FIRST_ID


class Server:
    def __init__(self, args, work, kernel_port):
        self.work = work
        self.metrics_port = free_port()
        cfg = os.path.join(work, 'cfg')
        for d in ('cfg', 'logs', 'tmp', 'run'):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        with open(os.path.join(cfg, 'ventar.ini'), 'w') as f:
            f.write('[LOGS]\nALL_LOGS_PATH=%s\n[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=%d\n'
                    '[SS\\1]\n{kernel}.RequestTimeout=%d\n' % (
                        os.path.join(work, 'logs'), kernel_port, REQUEST_TIMEOUT_S))
        argv = [os.path.join(args.build, 'app', 'ss'), '-config:' + cfg, '-loglevel:debug',
                '-metrics:127.0.0.1:%d' % self.metrics_port, '-runlimit:%d' % RUN_LIMIT_MS]
        if args.lock == 'own':
            argv.append('-pyparallel')
        env = dict(os.environ, TMPDIR=os.path.join(work, 'tmp'))
        # The console echoes the log (gigabytes in a long run): only standard error,
        # where a fatal stop reports, is kept.
        self.err = open(os.path.join(work, 'ss.err'), 'w')
        self.proc = subprocess.Popen(argv, cwd=os.path.join(work, 'run'), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        self.ticks = os.sysconf('SC_CLK_TCK')

    def command(self, text):
        # The console's command file in the working folder.
        with open(os.path.join(self.work, 'run', '@ss._stdin_'), 'a') as f:
            f.write(text + '\n')

    def alive(self):
        return self.proc.poll() is None

    def metrics(self):
        try:
            with urllib.request.urlopen('http://127.0.0.1:%d/metrics' % self.metrics_port,
                                        timeout=5) as reply:
                text = reply.read().decode()
        except OSError:
            return None
        values = {}
        for line in text.splitlines():
            if line.startswith('#') or not line.strip():
                continue
            name, _, value = line.rpartition(' ')
            if '_bucket{' in name:
                continue
            try:
                values[name] = float(value)
            except ValueError:
                pass
        return values

    def process(self):
        pid = self.proc.pid
        status = open('/proc/%d/status' % pid).read()
        rss = int(re.search(r'VmRSS:\s+(\d+)', status).group(1)) / 1024.0
        threads = int(re.search(r'Threads:\s+(\d+)', status).group(1))
        fds = len(os.listdir('/proc/%d/fd' % pid))
        stat = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
        cpu = (int(stat[11]) + int(stat[12])) / self.ticks
        return rss, threads, fds, cpu

    def log_lines(self):
        """The lines of every log file and standard error, one at a time."""
        paths = [os.path.join(root, name)
                 for root, _, files in os.walk(os.path.join(self.work, 'logs'))
                 for name in sorted(files)] + [os.path.join(self.work, 'ss.err')]
        for path in paths:
            with open(path, encoding='utf-8', errors='replace') as f:
                yield from f


def metric(values, name):
    if values is None:
        return float('nan')
    return sum(v for k, v in values.items() if k == name or k.startswith(name + '{'))


def kept_gauge(values):
    """The kept-interpreter gauge, once the server has one."""
    for k, v in (values or {}).items():
        if k.startswith('ventar_ss_') and 'kept' in k and '_total' not in k:
            return v
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--build', required=True)
    p.add_argument('--out', required=True)
    p.add_argument('--minutes', type=float, required=True)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--lock', choices=['shared', 'own'], default='shared')
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    seconds = max(120.0, args.minutes * 60)
    out = args.out
    os.makedirs(out, exist_ok=True)

    schedule, counts, events = make_schedule(args.seed, seconds)
    with open(os.path.join(out, 'schedule'), 'w') as f:
        f.write(schedule)
    with open(os.path.join(out, 'states'), 'w') as f:
        f.write('\n'.join(STATES) + '\n')
    log('%d s, seed %d, %s lock: %d numbered events, misbehaviours %s' % (
        seconds, args.seed, args.lock, events, json.dumps(counts, sort_keys=True)))

    port_file = os.path.join(out, 'kernel.port')
    sim_out = open(os.path.join(out, 'kernel-sim.out'), 'w')
    children = []
    try:
        return run(args, out, seconds, events, counts, port_file, sim_out, children)
    finally:
        # Whatever went wrong, nothing is left running.
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


def run(args, out, seconds, events, counts, port_file, sim_out, children):
    sim = subprocess.Popen(
        [os.path.join(args.build, 'tools', 'kernel-sim'), '--concurrent', '--quiet',
         '--receive-buffer', str(KERNEL_RECEIVE_KB),
         '--seed', str(args.seed), '--states', os.path.join(out, 'states'), '--port-file',
         port_file], stdin=subprocess.PIPE, stdout=sim_out, stderr=subprocess.STDOUT, text=True)
    children.append(sim)
    deadline = time.time() + 30
    while not os.path.exists(port_file) and time.time() < deadline:
        time.sleep(0.1)
    kernel_port = int(open(port_file).read())
    server = Server(args, os.path.join(out, 'ss'), kernel_port)
    children.append(server.proc)
    # The schedule starts once the server has registered.
    deadline = time.time() + 60
    while 'registered' not in open(os.path.join(out, 'kernel-sim.out')).read():
        if time.time() > deadline or not server.alive():
            log('the server did not register')
            return 1
        time.sleep(0.2)
    sim.stdin.write('play %s\n' % os.path.join(out, 'schedule'))
    sim.stdin.flush()

    samples = []
    failures = []
    unanswered = 0
    start = time.time()
    next_reinit = start + REINIT_SECONDS
    reinits = 0
    samples_file = open(os.path.join(out, 'samples.dat'), 'w')
    samples_file.write('# t_s rss_mb threads fds cpu_s queued active kept discarded drops\n')
    counters_file = open(os.path.join(out, 'counters.jsonl'), 'w')

    def sample(t):
        nonlocal unanswered
        if not server.alive():
            return False
        values = server.metrics()
        if values is None:
            unanswered += 1
        rss, threads, fds, cpu = server.process()
        kept = kept_gauge(values)
        row = dict(t=t, rss=rss, threads=threads, fds=fds, cpu=cpu,
                   queued=metric(values, 'ventar_ss_runs_queued'),
                   active=metric(values, 'ventar_ss_runs_active'), kept=kept,
                   metrics={k: v for k, v in (values or {}).items() if k.startswith('ventar_ss_')})
        samples.append(row)
        samples_file.write('%.0f %.1f %d %d %.2f %g %g %s %g %g\n' % (
            t, rss, threads, fds, cpu, row['queued'], row['active'],
            '-' if kept is None else '%g' % kept,
            metric(values, 'ventar_ss_kernel_discarded_frames_total'),
            metric(values, 'ventar_ss_kernel_drops_total')))
        samples_file.flush()
        # Every counter and gauge of the endpoint, a line a sample.
        counters_file.write(json.dumps(dict(t=round(t), **row['metrics']), sort_keys=True) + '\n')
        counters_file.flush()
        return True

    while time.time() - start < seconds:
        t = time.time() - start
        if not sample(t):
            failures.append('the server ended during the run (code %s)' % server.proc.returncode)
            break
        if time.time() >= next_reinit:
            server.command('reinit')
            reinits += 1
            next_reinit += REINIT_SECONDS
        time.sleep(max(0.0, start + (len(samples)) * SAMPLE_SECONDS - time.time()))

    # Idle: every run ends (the longest: the run limit, a read past its time-out).
    idle_at = None
    if server.alive():
        deadline = time.time() + RUN_LIMIT_MS / 1000 + 120
        while time.time() < deadline:
            values = server.metrics()
            if values and metric(values, 'ventar_ss_runs_active') == 0 and \
                    metric(values, 'ventar_ss_runs_queued') == 0:
                idle_at = time.time()
                break
            time.sleep(1)
        if idle_at is None:
            failures.append('runs did not go back to 0 within %d s of the last event' %
                            (RUN_LIMIT_MS / 1000 + 120 + TAIL_SECONDS))
    # The idle server's CPU over 30 s, then one more event that must be answered.
    idle_cpu = None
    if server.alive():
        cpu0 = server.process()[3]
        time.sleep(30)
        idle_cpu = (server.process()[3] - cpu0) / 3
        sample(time.time() - start)
    record = os.path.join(out, 'traffic')
    sim.stdin.write('load 1 1 %s/trivial.py\nreport %s\n' % (SCRIPTS, record))
    sim.stdin.flush()
    deadline = time.time() + 90
    while not os.path.exists(record) and time.time() < deadline:
        time.sleep(0.5)
    sim_text = open(os.path.join(out, 'kernel-sim.out')).read()
    if not re.search(r'load: sent 1/1 .* script-done 1 ', sim_text):
        failures.append('the server did not answer an event after the run')
    if not server.alive():
        failures.append('the server ended (code %s)' % server.proc.returncode)
    else:
        server.command('quit')
        try:
            code = server.proc.wait(60)
            if code != 0:
                failures.append('quit ended the server with code %d' % code)
        except subprocess.TimeoutExpired:
            failures.append('quit did not end the server within 60 s')
            server.proc.kill()
    sim.send_signal(signal.SIGTERM)
    sim.wait(10)
    if unanswered:
        failures.append('the metrics endpoint did not answer %d of %d samples' % (
            unanswered, len(samples)))

    logs = read_logs(server.log_lines())
    result = check(out, logs, samples, failures, record)
    result.update(seconds=seconds, seed=args.seed, lock=args.lock, events=events,
                  misbehaviours=counts, reinits=reinits, idle_cpu_per_10s=idle_cpu,
                  python=logs['python'])
    result['memory'] = memory_figures(samples, seconds)
    with open(os.path.join(out, 'result.json'), 'w') as f:
        json.dump(result, f, indent=1, sort_keys=True)
    for failure in result['failures']:
        log('INVARIANT BROKEN: ' + failure)
    log('result in %s/result.json' % out)
    return 1 if result['failures'] else 0


def read_record(path):
    frames, events, done, registrations, unsent = {}, {}, {}, [], []
    if not os.path.exists(path):
        return frames, events, done, registrations, unsent
    for line in open(path):
        w = line.split()
        if w[0] == 'frames':
            frames[int(w[1])] = int(w[2])
        elif w[0] == 'event':
            events[int(w[1])] = int(w[2])
        elif w[0] == 'done':
            done.setdefault(int(w[1]), []).append((int(w[2]), int(w[3])))
        elif w[0] == 'registered':
            registrations.append(' '.join(w[1:]))
        elif w[0] == 'unsent':
            unsent.append(int(w[1]))
    return frames, events, done, registrations, unsent


SEND_LINE = re.compile(r'kivo-client\[[0-9A-Fa-f]+\] send: kivomsg\$[0-9a-f]+ 0x([0-9a-f]{4})/')
DISCARD_LINE = re.compile(r'связь разорвана: отправленные сообщения не переданы и отброшены: '
                          r'(\d+) \(([^)]*)\)')
LOST_DONE_LINE = re.compile(r'Ядро не получит отчёты о завершении сценариев: (.*)$')
NOT_SENT_LINE = re.compile(r'отчёт о завершении сценария (-?\d+) ')
FATAL = re.compile(r'!FATAL!|terminate called')


def read_logs(lines):
    """What the checks need of the logs, in one pass: frames sent and thrown away by
    code, the script numbers named in warnings, fatal lines, the Python."""
    logs = dict(sent={}, discarded={}, named=set(), fatal=[], python='?')
    for line in lines:
        m = SEND_LINE.search(line)
        if m:
            code = int(m.group(1), 16)
            logs['sent'][code] = logs['sent'].get(code, 0) + 1
            continue
        m = DISCARD_LINE.search(line)
        if m:
            for code, n in re.findall(r'kivomsg#([0-9a-f]{4}) x(\d+)', m.group(2)):
                logs['discarded'][int(code, 16)] = logs['discarded'].get(int(code, 16), 0) + int(n)
        m = LOST_DONE_LINE.search(line)
        if m:
            logs['named'] |= set(int(i) for i in re.findall(r'(\d+) \(статус', m.group(1)))
        m = NOT_SENT_LINE.search(line)
        if m:
            logs['named'].add(int(m.group(1)))
        if FATAL.search(line) and len(logs['fatal']) < 10:
            logs['fatal'].append(line.strip())
        m = re.search(r'TPythonEngine v(\S+)', line)
        if m and logs['python'] == '?':
            logs['python'] = m.group(1)
    return logs


def check(out, logs, samples, failures, record):
    frames, events, done, registrations, unsent = read_record(record)
    if not events:
        failures.append('no traffic record from the kernel')
    # Exactly one script-done for every numbered script whose link stayed up: its event
    # went over the connection that was still the kernel's at the end, or its report
    # came over the event's connection.
    last = max([0] + [c for c in events.values()] + [c for d in done.values() for c, _ in d])
    twice = sorted(i for i, d in done.items() if len(d) > 1)
    if twice:
        failures.append('%d scripts got more than one script-done (first: %s)' % (
            len(twice), twice[:5]))
    missing = sorted(i for i, c in events.items() if c == last and i not in done)
    if missing:
        failures.append('%d scripts on a link that stayed up got no script-done (first: %s)' % (
            len(missing), missing[:5]))
    lost = sorted(i for i, c in events.items() if c != last and i not in done)
    named = logs['named']
    # Frames the kernel received plus frames counted as discarded equal frames sent.
    sent, discarded = logs['sent'], logs['discarded']
    # Frames the socket had taken but the kernel never read when a link ended are in
    # neither count: the library cannot see them yet. They are reported as lost in
    # flight; more received than sent is a fault.
    balance = {}
    for code in sorted(sent):
        got, thrown = frames.get(code, 0), discarded.get(code, 0)
        balance[code] = dict(sent=sent[code], received=got, discarded=thrown,
                             in_flight=sent[code] - got - thrown)
        if got + thrown > sent[code]:
            failures.append('frames of code %d: sent %d, received %d + discarded %d' % (
                code, sent[code], got, thrown))
    counted = samples[-1]['metrics'].get('ventar_ss_kernel_discarded_frames_total') if samples else None
    total_thrown = sum(n for c, n in discarded.items())
    if counted is not None and counted < total_thrown:
        failures.append('discarded frames: %d in the warnings, %g counted' % (total_thrown, counted))
    fatal = logs['fatal']
    fatal_files = [f for f in os.listdir(os.path.join(out, 'ss', 'run')) if f.startswith('!FATAL!')]
    if fatal or fatal_files:
        failures.append('fatal lines: %s %s' % (fatal[:3], fatal_files))
    return dict(failures=failures, numbered=len(events), unsent=len(unsent), done=len(done), twice=len(twice),
                missing=len(missing), lost_with_link=len(lost),
                lost_named=len([i for i in lost if i in named]), connections=last,
                registrations=registrations, frames=balance, discarded_total=total_thrown,
                discarded_counted=counted, samples=len(samples))


def memory_figures(samples, seconds):
    """Resident memory at the end of each quiet gap, and the long run's goal."""
    gaps = []
    for k in range(1, int(seconds // QUIET_GAP_EVERY) + 1):
        end = k * QUIET_GAP_EVERY
        inside = [s for s in samples if end - QUIET_GAP_LENGTH + 20 <= s['t'] <= end]
        if inside:
            gaps.append((end, inside[-1]['rss']))
    figures = dict(start=samples[0]['rss'] if samples else None,
                   peak=max((s['rss'] for s in samples), default=None),
                   end=samples[-1]['rss'] if samples else None, quiet_gaps=gaps)
    if seconds >= 7200 and gaps:
        first = max(r for t, r in gaps if t <= 3600)
        last = [r for t, r in gaps if t > seconds - 3600]
        figures['goal_levels_off'] = all(r <= 1.10 * first for r in last)
    return figures


if __name__ == '__main__':
    sys.exit(main())
