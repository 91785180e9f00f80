"""polkit rules for the scratch accounts of two_accounts.sh's computer: how its polkitd answers
their pkexec, and what it answers now."""
import os
import subprocess

from launcher_test import wait_until

RULES = '/etc/polkit-1/rules.d'
# polkitd reads the rules in the order of their names and goes by the first that answers: these
# come before the namespace's own rule, which lets both accounts in without a prompt.
ASK = os.path.join(RULES, '05-loomtide-ask.rules')
REFUSE = os.path.join(RULES, '00-loomtide-refuse.rules')
# pkcheck's answers.
YES, NO, AFTER_PASSWORD = 0, 1, 2


def pkcheck(uid):
    """What polkitd answers the account about pkexec now: YES, NO or AFTER_PASSWORD."""
    return subprocess.run(['setpriv', f'--reuid={uid}', f'--regid={uid}', '--init-groups', 'sh',
                           '-c', 'exec pkcheck --action-id org.freedesktop.policykit.exec '
                           '--process $$'], capture_output=True).returncode


def rule(accounts, result):
    """A rule answering pkexec of any of `accounts` (names) with polkit's `result`
    ("AUTH_SELF": the account's own password; "NO")."""
    users = ' || '.join(f'subject.user == "{name}"' for name in accounts)
    return ('polkit.addRule(function(action, subject) {\n'
            '    if (action.id == "org.freedesktop.policykit.exec" &&\n'
            f'        ({users}))\n'
            f'        return polkit.Result.{result};\n}});\n')


def put(path, accounts, result, uids, answer):
    """Writes the rule at `path` (removes it with `result` None) and waits until polkitd
    answers each of `uids` with `answer`; answers whether it did within 30 s."""
    if result:
        with open(path, 'w') as f:
            f.write(rule(accounts, result))
    elif os.path.exists(path):
        os.unlink(path)
    return all(wait_until(lambda uid=uid: pkcheck(uid) == answer, timeout=30) for uid in uids)


def ask_for_passwords(accounts):
    """Each pkexec of the accounts (name -> uid) asks for the account's password at its agent;
    answers the cleanup that takes the rule away again."""
    assert put(ASK, accounts, 'AUTH_SELF', accounts.values(), AFTER_PASSWORD), \
        'polkitd never took the rule'
    return lambda: os.path.exists(ASK) and os.unlink(ASK)
