// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CHyperLink.h"

#include "ui/CtlColorHost.h"
#include "ui/KestMessageBox.h"
#include "ui/LinkOpener.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent)
{
    // A static's default look: text at the top left, no word wrap.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
}

CHyperLink::~CHyperLink() = default;

// Either the target or the text may be set beforehand; each fills the other when empty. The label
// is then fitted to its text, and the tooltip area is the fitted rectangle, so hovering over blank
// space shows nothing.
void CHyperLink::PreSubclassWindow()
{
    if (m_strTarget.isEmpty())
        m_strTarget = text();
    if (text().isEmpty())
        setText(m_strTarget);
    FitToText();
    m_hCursor = QCursor(Qt::ArrowCursor);
    setCursor(m_hCursor);
    m_rcTip = rect();
}

void CHyperLink::SetTarget(const QString& target)
{
    // The text is not changed; the refit is for the text the label already shows.
    m_strTarget = target;
    FitToText();
}

void CHyperLink::SetUnderline(bool bUnderline)
{
    m_bUnderline = bUnderline;
    update();
}

void CHyperLink::SetLinkCursor(const QCursor& cursor)
{
    m_hCursor = cursor;
    setCursor(m_hCursor);
}

// VCenter: a 20-pixel label with 13-pixel text gives d = 3, so the label moves down 3 and becomes
// 14 high. HCenter: 100 wide with 61-pixel text gives d = 19 and a width of 62. A label narrower
// than its text gets a negative d and grows.
void CHyperLink::FitToText()
{
    if (!m_bFitToText)
        return;
    QRect rc = geometry();
    QFontMetrics fm(font());
    int textWidth = fm.horizontalAdvance(text());
    int textHeight = fm.height();
    Qt::Alignment align = alignment();

    if (align & Qt::AlignVCenter) {
        int d = (rc.height() - textHeight) / 2; // truncates toward zero
        rc = QRect(rc.x(), rc.y() + d, rc.width(), rc.height() - 2 * d);
    } else {
        rc.setHeight(textHeight);
    }
    if (align & Qt::AlignHCenter) {
        // Shrinking both sides by the same amount keeps the centre; an odd
        // difference leaves the label one pixel wider than its text.
        int d = (rc.width() - textWidth) / 2;
        rc = QRect(rc.x() + d, rc.y(), rc.width() - 2 * d, rc.height());
    } else if (align & Qt::AlignRight) {
        int right = rc.x() + rc.width();
        // Right alignment keeps the right edge where it was and moves the left edge to fit the
        // text.
        rc = QRect(right - textWidth, rc.y(), textWidth, rc.height());
    } else {
        rc.setWidth(textWidth);
    }
    setGeometry(rc);
}

void CHyperLink::OnLinkClicked()
{
    // A result above 32 counts as opened. A failure resets m_bVisited, so a link that opened once
    // is drawn in the unvisited colour again.
    int result = hyperlink::OpenTarget(m_strTarget.toStdString());
    m_bVisited = result > 32;
    if (!m_bVisited) {
        QApplication::beep();
        ShowOpenError(result);
        return;
    }
    update();
}

void CHyperLink::ShowOpenError(int code)
{
    KestMessage(this, QString::fromStdString(hyperlink::OpenErrorText(code)), KestBoxKind::Warning);
}

void CHyperLink::CtlColor(QPalette& pal, QFont& font)
{
    // The colour chosen here may still be overridden by the host in paintEvent and TextColour.
    pal.setColor(QPalette::WindowText, m_bVisited ? m_crVisited : m_crLink);
    if (m_bUnderline) {
        // Made once from the label's font and kept, like a created GDI font.
        if (!m_bHaveLinkFont) {
            m_fontLink = this->font();
            m_fontLink.setUnderline(true);
            m_bHaveLinkFont = true;
        }
        font = m_fontLink;
    }
}

// Runs the same colour steps as paintEvent on copies. The const_cast is needed because CtlColor
// may build and cache m_fontLink.
QColor CHyperLink::TextColour() const
{
    QPalette pal = palette();
    QFont f = font();
    const_cast<CHyperLink*>(this)->CtlColor(pal, f);
    if (m_pColorHost)
        m_pColorHost->OnCtlColor(const_cast<CHyperLink*>(this), pal);
    return pal.color(QPalette::WindowText);
}

// Handled here in full and returning true, so QLabel never shows a tooltip of its own; outside
// m_rcTip any shown tooltip is hidden.
bool CHyperLink::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        if (!m_strTarget.isEmpty() && m_rcTip.contains(help->pos()))
            QToolTip::showText(help->globalPos(), m_strTarget, this, m_rcTip);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(e);
}

void CHyperLink::mousePressEvent(QMouseEvent* e)
{
    m_bPressed = e->button() == Qt::LeftButton;
    e->accept();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* e)
{
    // A click is a left press followed by a left release inside the label; releasing outside
    // cancels it.
    bool click = m_bPressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_bPressed = false;
    e->accept();
    if (click)
        OnLinkClicked();
}

void CHyperLink::paintEvent(QPaintEvent*)
{
    QPalette pal = palette();
    QFont f = font();
    CtlColor(pal, f);
    if (m_pColorHost)
        m_pColorHost->OnCtlColor(this, pal);
    // No background of its own: the host's shows through.
    QPainter p(this);
    p.setFont(f);
    p.setPen(pal.color(QPalette::WindowText));
    // Single-line text drawn with the alignment that FitToText used, so the fitted geometry
    // matches what is painted.
    p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, text());
}
