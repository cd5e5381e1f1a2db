#pragma once

#include <memory>

class NoticeWindow;
class QWidget;

// Picks the notice window's size class from the primary screen's work-area width.
namespace NoticeWindowFactory {

// "MainWindow4096", "MainWindow1920", "MainWindow1600" or "MainWindow1366".
const char *classNameForWidth(int availableWidth);

std::unique_ptr<NoticeWindow> create(int availableWidth, QWidget *parent = nullptr);

// The width of the primary screen's work area; 0, with a trace line, when Qt
// reports no primary screen, which selects the smallest window.
int primaryWorkAreaWidth();

} // namespace NoticeWindowFactory
