#pragma once
// A damaged member history set aside and a new one started from the members as they stand, so
// that a history file the engine can no longer read does not stop every charge. The damaged
// file is kept, renamed with the date; nothing is deleted.
#include <QString>

namespace quorvel::members::history {

// The kind of the new history's first entries: one saying why it was started, then one per
// member holding the member's visits, balance and points (before and after alike).
inline const QString kRestartKind = QStringLiteral("新明细起点");
// The first entry's name: why the history was started again.
inline const QString kRestartReason = QStringLiteral("原明细文件已损坏");
// "mxjl_损坏_<yyyy-MM-dd>_<HHmmss>.dat" beside the tables ("_2", "_3"... before ".dat" when taken).
inline const QString kSetAsidePrefix = QStringLiteral("mxjl_损坏_");

enum class RestartOutcome {
    Due,            // (the check only) the history is damaged: a restart would set it aside
    Restarted,      // *setAside names the damaged file's new name
    HistorySound,   // the history opens: nothing done
    NoHistory,      // there is no history file: the next change starts one
    MembersMissing, // the member table is missing or damaged: nothing done
    MembersDamaged,
    Failed, // the new history could not be made (a full disk): nothing changed
};

// The damaged history keeps its bytes under its new name (its journal, when one is beside it,
// goes with it as "<new name>-journal"); the new history is built in the member table's file
// first, and the damaged file is renamed aside only then.
RestartOutcome restartHistory(QString* setAside = nullptr);
// What restartHistory would find, changing nothing: Due, HistorySound, NoHistory or a member
// table that cannot be used.
RestartOutcome checkHistoryForRestart();

} // namespace quorvel::members::history
