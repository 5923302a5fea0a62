"""Mailnag's own daemon, with the account's password in its configuration file: the password is
the one thing it would ask a keyring for, and a private session bus has none. Mailnag itself
falls back to the file when there is no secret store; this makes it take that path.

  mailnag_run.py    (XDG_CONFIG_HOME, DBUS_SESSION_BUS_ADDRESS set by the caller)
"""
import runpy
import sys

import Mailnag.common.secretstore as secretstore

secretstore.SecretStore.get_default = staticmethod(lambda: None)
sys.argv = ["mailnag"]
runpy.run_path("/usr/bin/mailnag", run_name="__main__")
