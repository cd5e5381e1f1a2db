"""Pelnora's Python tools: reading the crash and hang traces in a log, the
identity of the modules they name, the symbol stores that hold those
modules, and the programs that turn addresses into function, file and line.

The commands in tools/ are thin: each imports this package and calls the
module that handles its arguments (pelnora-symbolize: symbolize_cli).

  log          a log read as a stream of bounded lines
  trace        the last trace in a log: its frames and module lines, and
               which module line each frame belongs to
  names        checks on names that come from outside (a trace)
  identity     what build an ELF, PE or PDB file is
  stores       where a module's files are: symbol stores, a modules folder
  symbolizers  addr2line and llvm-symbolizer
  resolving    the frames of a trace named, module by module
  filing       filing a release's files into a store ("add")
  errors       the exceptions the modules raise for one file or module
  symbolize_cli  the command's arguments and output (resolving, filing)
"""
