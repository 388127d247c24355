#!/bin/sh
# Stands in for quarlo-unison in tst_QRLFileSyncTask_standin: plays back recorded unison output.
# $QUARLO_STANDIN_RUN names a file holding "<transcript> <exit status> [<seconds>]": each run
# prints the transcript (a file of $QUARLO_TRANSCRIPTS, without its .txt) after the given pause
# and ends with the status. While "$QUARLO_STANDIN_RUN.hold" exists a run goes on (a box that
# does not answer), then it plays as told.
set -- $(cat "$QUARLO_STANDIN_RUN")
while [ -e "$QUARLO_STANDIN_RUN.hold" ]; do sleep 0.05; done
[ -z "${3:-}" ] || sleep "$3"
cat "$QUARLO_TRANSCRIPTS/$1.txt"
exit "$2"
