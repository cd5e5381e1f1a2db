"""The problems that end the work on one file or one module, not the run."""


class Problem(Exception):
    """One file or module cannot be used; the text says why, in one line.
    The run goes on with the others."""


class Unreadable(Problem):
    """A file is cut short, damaged or not of the kind it claims."""
