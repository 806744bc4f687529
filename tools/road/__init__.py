"""The main job: the road of every byte of a program, from the real program
as built. A pipeline, one package a layer, each importing only from those
below it: binaries (files read without running them), kit (the kit's
programs, platforms and block), model (the events every reader makes, and
the one Trace built from them), calls (one call read, for either reader),
readers (the recorder inside the program, or gdb, behind one Reader),
render (text, JSON and the page, which only draw the model) and cli (the
command)."""
