#!/usr/bin/env python3
"""A peer client for the benchmarks: one status query with the standard library's poplib
(user, pass_, stat, quit). usage: poplib_check.py HOST USER PASSWORD"""
import poplib
import sys

host, user, password = sys.argv[1:4]
box = poplib.POP3(host, 110, timeout=30)
box.user(user)
box.pass_(password)
count, size = box.stat()
box.quit()
print(count, size)
