#pragma once
// "导入会员" on the settings page: the file chosen and read, its columns mapped to member fields
// in a preview of its first rows, every row checked, the refused rows listed (and saved on
// request), and the accepted members written in one transaction behind a progress bar.
#include "members/MemberImport.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>

class QComboBox;

namespace Ui {
class ImportDialog;
class ImportProgressDialog;
} // namespace Ui

namespace quorvel {

// A long job on a thread of its own while a modal bar shows how far it is; Cancel asks the job
// to stop and the dialog stays until it has.
class ImportProgressDialog : public QDialog {
  public:
    ImportProgressDialog(const QString& text, QWidget* parent);
    ~ImportProgressDialog() override;
    Ui::ImportProgressDialog& ui() { return *m_ui; }

    // The job reports (done, total) and stops when the report returns false. total 0: no
    // measure yet (a moving bar). Returns once the job has ended; true unless cancelled.
    using Job = std::function<void(const std::function<bool(int done, int total)>& report)>;
    bool run(const Job& job);

  protected:
    void reject() override; // Escape and the close button cancel, as the button does

  private:
    void cancel();

    std::unique_ptr<Ui::ImportProgressDialog> m_ui;
    std::atomic<bool> m_cancel = false;
};

class ImportDialog : public QDialog {
  public:
    ImportDialog(const QString& path, members::import::Table table, QWidget* parent);
    ~ImportDialog() override;
    Ui::ImportDialog& ui() { return *m_ui; }

    members::import::Mapping mapping() const;
    const members::import::CheckResult& checked() const { return m_checked; }

  private:
    void fillPreview();
    void fillMapping();
    void mappingChanged();
    void checkRows();
    void saveErrors();
    void startImport();

    std::unique_ptr<Ui::ImportDialog> m_ui;
    QString m_path;
    members::import::Table m_table;
    QList<QComboBox*> m_columns; // by field
    members::import::CheckResult m_checked;
};

// The whole of "导入会员" after the administrator's right was checked. True when members were
// imported.
bool runMemberImport(QWidget* parent);

inline const QString kNoImportRightText = QStringLiteral("该管理员没有管理员权限，不能导入会员");

} // namespace quorvel
