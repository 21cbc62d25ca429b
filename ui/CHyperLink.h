// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A text label that acts as a link: drawn in a link colour (another once it
// has been opened, unless a registered colour host overrides it), optionally
// underlined, with the host's cursor and a tooltip naming the target; a click
// opens the target on the desktop.

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QRect>
#include <QString>

class ICtlColorHost;

class CHyperLink : public QLabel {
    Q_OBJECT
public:
    explicit CHyperLink(QWidget* parent = nullptr);
    ~CHyperLink() override;

    // Makes the label a link once it sits in its dialog with its text and
    // geometry: takes the text as target if none was set, fits the label to
    // its text, sets the arrow cursor and the tooltip area.
    void PreSubclassWindow();

    void SetTarget(const QString& target);
    void SetUnderline(bool bUnderline);
    void SetLinkCursor(const QCursor& cursor);

    // Shrinks or grows the label to its text, keeping the edge (or centre)
    // that its alignment names.
    void FitToText();

    // What a click does: open, remember whether it worked, complain if not.
    void OnLinkClicked();
    // The error box for a failed open.
    void ShowOpenError(int code);

    // The colour the text is drawn in now, after the host had its say.
    QColor TextColour() const;

    // The host that has the last word on the link's colours, or none. The
    // host must outlive the link (a dialog registers itself for the links
    // it owns).
    void SetColorHost(ICtlColorHost* host) { m_pColorHost = host; }

    QColor m_crLink{0, 0, 238};
    QColor m_crVisited{85, 26, 139};
    bool m_bVisited = false;
    bool m_bUnderline = false;
    bool m_bFitToText = true;
    QString m_strTarget;

protected:
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    // The control's own colours and font for the next paint.
    void CtlColor(QPalette& pal, QFont& font);

    QFont m_fontLink;
    bool m_bHaveLinkFont = false;
    QCursor m_hCursor;
    QRect m_rcTip; // where the tooltip shows: the area the label had when attached
    bool m_bPressed = false;
    ICtlColorHost* m_pColorHost = nullptr;
};
