#!/usr/bin/python3
"""Runs a command whose polkit password prompts its user answers at a text agent:

    password_agent.py <log> <command> [argument...]

The command runs in this process (so that pkexec's caller is the process polkitd knows the agent
for) once pkttyagent, on a terminal of its own, is registered for it. At each prompt the
password in LT_ACCOUNT_PASSWORD is typed, which the command never sees. <log> gets a line per
prompt ("answered") and per outcome ("complete", "failed"), and <log>.terminal what the agent
showed. The agent ends with the command.
"""
import os
import pty
import select
import sys
import termios
import time

log_path, command = sys.argv[1], sys.argv[2:]
password = os.environ.pop('LT_ACCOUNT_PASSWORD').encode()
caller = os.getpid()
registered_read, registered_write = os.pipe()
if os.fork() == 0:
    os.close(registered_read)
    agent_notify_read, agent_notify_write = os.pipe()
    os.set_inheritable(agent_notify_write, True)
    agent, terminal = pty.fork()
    if agent == 0:
        os.execvp('pkttyagent', ['pkttyagent', '--process', str(caller),
                                 '--notify-fd', str(agent_notify_write)])
    os.close(agent_notify_write)

    def alive(process):
        try:
            with open(f'/proc/{process}/stat') as f:
                return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
        except FileNotFoundError:
            return False

    prompt = b'Password:'
    words = {prompt: 'answered', b'AUTHENTICATION COMPLETE': 'complete',
             b'AUTHENTICATION FAILED': 'failed'}
    seen = b''
    watch = [terminal, agent_notify_read]
    give_up = time.monotonic() + 60  # for a loaded machine's polkitd to take the agent
    with open(log_path, 'a', buffering=1) as log, \
            open(log_path + '.terminal', 'ab', buffering=0) as shown:
        while alive(caller):
            if agent_notify_read in watch and time.monotonic() > give_up:
                break
            ready, _, _ = select.select(watch, [], [], 0.5)
            if agent_notify_read in ready:
                # pkttyagent closes it once polkitd has the agent: the command may start.
                os.read(agent_notify_read, 1)
                watch.remove(agent_notify_read)
                os.write(registered_write, b'y')
                os.close(registered_write)
            if terminal not in ready:
                continue
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                chunk = b''
            if not chunk:
                break  # pkttyagent ended
            shown.write(chunk)
            seen += chunk
            while found := [(seen.find(word), word) for word in words if word in seen]:
                index, word = min(found)
                seen = seen[index + len(word):]
                if word == prompt:
                    # The agent turns echo off after the prompt, discarding what was typed
                    # before: the password goes once it reads with echo off.
                    while termios.tcgetattr(terminal)[3] & termios.ECHO:
                        time.sleep(0.01)
                    os.write(terminal, password + b'\n')
                log.write(words[word] + '\n')
    os.kill(agent, 15)
    os.waitpid(agent, 0)
    os._exit(0)

os.close(registered_write)
if os.read(registered_read, 1) != b'y':
    sys.exit('password agent: pkttyagent did not register')
os.close(registered_read)
os.execvp(command[0], command)
