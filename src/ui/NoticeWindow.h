#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>

class QFrame;
class QLabel;
class QMouseEvent;
class QPushButton;

// The crash notice: a frameless, always-on-top panel with one line of text,
// a quit button and a relaunch button. The four size classes derive from it
// and differ only in their Layout; each keeps its own class name, which is
// also the window's object name and the translation context of its text.
class NoticeWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Pixel geometry of one size class.
    struct Layout
    {
        QSize window;
        QRect relaunchButton;
        QRect quitButton;
        QRect label;
        int messagePixelSize;
    };

    ~NoticeWindow() override;

    // The program that relaunch starts; by default "Pelnora.exe" beside the daemon.
    QString relaunchProgram() const;
    void setRelaunchProgram(const QString &program);

protected:
    explicit NoticeWindow(QWidget *parent);

    // Builds the widget tree. Called from the size class's own constructor,
    // where metaObject() already names that class.
    void setupUi(const Layout &layout);

    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void onButtonQuit();
    void onButtonReboot();

private:
    struct Widgets
    {
        QWidget *centralWidget = nullptr;
        QFrame *Bg = nullptr;
        QPushButton *mButtonReLuanch = nullptr;
        QPushButton *mButtonQuit = nullptr;
        QLabel *label = nullptr;
    };

    void moveBy(const QPoint &globalPos);

    std::unique_ptr<Widgets> ui;
    QPoint mLastPos;
    bool mPressed = false;
    QString mRelaunchProgram;
};
