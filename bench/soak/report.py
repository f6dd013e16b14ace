# Writes the soak's report (markdown) from the results of scripts/soak.
#   report.py RESULTS REPORT.md PLOTDIR
import json
import os
import subprocess
import sys


def row(*cells):
    return '| ' + ' | '.join(str(c) for c in cells) + ' |'


def mib(value):
    return '-' if value is None else '%.0f' % value


def main():
    results, report, plots = sys.argv[1:4]
    os.makedirs(plots, exist_ok=True)
    machine = open(os.path.join(results, 'machine')).read().strip().splitlines()
    lines = ['# Soak of the script server', '',
             'Written by `scripts/soak` (bench/soak/). The Release server against kernel-sim '
             'playing a schedule drawn from the seed; sampled every 10 s. Memory and idle CPU '
             'are goals of the long runs and reported only; the invariants fail the run.', '']
    lines += ['- ' + m for m in machine] + ['']
    for lock in sorted(os.listdir(results)):
        path = os.path.join(results, lock, 'result.json')
        if not os.path.exists(path):
            continue
        r = json.load(open(path))
        plot = os.path.join(plots, 'soak-%s.png' % lock)
        subprocess.run(['gnuplot', '-e', "data='%s'; out='%s'; name='%s lock, Python %s'" % (
            os.path.join(results, lock, 'samples.dat'), plot, lock, r['python']),
            os.path.join(os.path.dirname(os.path.abspath(__file__)), 'soak.gp')], check=True)
        m = r['memory']
        lines += ['## %s lock, Python %s, %.0f minutes, seed %d' % (
            lock, r['python'], r['seconds'] / 60, r['seed']), '',
            '![memory and queue](%s)' % os.path.relpath(plot, os.path.dirname(report)), '',
            row('Figure', 'Value'), row('---', '---'),
            row('numbered events sent (not sent: no registered server)', '%d (%d)' % (
                r['numbered'], r['unsent'])),
            row('misbehaviours', ', '.join('%s %d' % kv for kv in sorted(r['misbehaviours'].items()))),
            row('reinit', r['reinits']),
            row('connections (registrations)', '%d (%d)' % (r['connections'], len(r['registrations']))),
            row('scripts with a script-done', r['done']),
            row('lost with a dropped link (named in a warning)', '%d (%d)' % (
                r['lost_with_link'], r['lost_named'])),
            row('discarded frames: warnings / metric', '%d / %s' % (
                r['discarded_total'], r['discarded_counted'])),
            row('resident memory MiB: start / peak / end (idle)', '%s / %s / %s' % (
                mib(m['start']), mib(m['peak']), mib(m['end']))),
            row('resident memory at the quiet gaps (min: MiB)', ', '.join(
                '%d: %.0f' % (t / 60, v) for t, v in m['quiet_gaps']) or '-'),
            row('idle CPU s per 10 s (goal < 0.02)', '-' if r['idle_cpu_per_10s'] is None
                else '%.3f' % r['idle_cpu_per_10s']),
            row('memory levels off (2-hour goal)', {True: 'yes', False: 'NO'}.get(
                m.get('goal_levels_off'), 'not judged (shorter than 2 hours)')),
            '', row('Code', 'sent', 'received', 'discarded', 'lost in flight at a drop'),
            row('---', '---', '---', '---', '---')]
        for code, b in sorted(r['frames'].items(), key=lambda kv: int(kv[0])):
            lines.append(row(code, b['sent'], b['received'], b['discarded'],
                             b['sent'] - b['received'] - b['discarded']))
        flight = sum(b['sent'] - b['received'] - b['discarded'] for b in r['frames'].values())
        if flight:
            lines += ['', '%d frames were lost in flight at drops: the socket had taken them, the '
                      'kernel never read them, and no warning counts them (the library counts '
                      'only what it had not handed to the socket yet).' % flight]
        lines += ['', 'Invariants: ' + ('all held.' if not r['failures'] else
                                        'BROKEN: ' + '; '.join(r['failures'])), '']
    with open(report, 'w') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
