"""The main job, road: the road of every byte of a program, from its real
run, on this machine and on every platform preset. The tracer inside the
debugger (road.tracer) emits the events of road.protocol; the runner
(road.runner, road.reading) builds one model of a run (road.model); the
renderers (road.text, road.json_report) draw it; road.cli is the command."""
