#pragma once

// Tells whoever started the daemon that it listens now, so that the
// application's ensureRunning returns at once, not at its next look, and
// knows at once when the daemon ended instead. Linux: a byte on the pipe
// whose descriptor PELNORA_LISTENING_FD names (one that is no pipe is left
// alone); Windows: the event "Local\PelnoraDaemonListening-<pid>" that the
// starter made, set. Nothing when nobody asked; once.
class ListeningSignal
{
public:
    static void send();
    // The daemon ends without listening: the starter learns so from the
    // pipe's end, or from the process's.
    static void drop();
};
