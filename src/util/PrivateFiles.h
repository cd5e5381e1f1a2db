#pragma once

#include <QString>

class QFile;

// Folders and files that only this process's user may read: what the daemon
// keeps may hold a user's crash logs. On Linux the folder is 0700 and its
// files 0600 from the moment they exist; on Windows they are made in the
// user's own profile and take its access list. Every failure says why in
// the system's own words.
class PrivateFiles
{
public:
    // Makes the folder and its parents when missing, and keeps it to its
    // owner. False, with why, when it cannot be made, is not a folder, or
    // belongs to another user.
    static bool makeFolder(const QString &path, QString *why);
    // Creates a new file (never one that exists) and opens it for reading
    // and writing, unbuffered.
    static bool create(QFile &file, QString *why);
    // Keeps a file that an earlier version made to its owner.
    static void restrict(const QString &path);
    // Writes what the file holds through to the disk.
    static bool flush(QFile &file, QString *why);
};
