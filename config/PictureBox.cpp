/*
 * Shows one picture, still or animated, in a framed widget with a display mode, a border style and
 * a background fill. The bytes are kept in m_data; an animated picture is played by a QMovie
 * reading them through m_buffer, anything else is decoded once into m_still. Every load starts
 * with clearPicture, so no old movie, buffer or still outlives a new load, and paintEvent draws
 * whichever of movie frame or still is present. m_animated survives loads and decides whether a
 * newly loaded movie starts playing.
 */
#include "config/PictureBox.h"

#include "text/SafeFile.h"

#include <QBuffer>
#include <QImageReader>
#include <QMovie>
#include <QPainter>

namespace quorvel {

namespace {
// Pictures beyond this are not what a title or login picture is; refuse rather than exhaust memory.
constexpr qint64 kMaxPictureBytes = 64 * 1024 * 1024;
} // namespace

PictureBox::PictureBox(QWidget* parent) : QFrame(parent) {
    setBorder(NoBorder);
}

PictureBox::~PictureBox() {
    stopMovie();
}

// The movie is stopped and released before m_buffer, the device it reads from.
void PictureBox::stopMovie() {
    if (m_movie) {
        m_movie->stop();
        m_movie.reset();
    }
    m_buffer.reset();
}

// Empty or over-cap data fails after the clear, so a failed load always leaves no picture. Only a
// format that supports animation and reports more than one image becomes a movie; a single-frame
// animation format is shown as a still.
bool PictureBox::setPictureData(const QByteArray& bytes) {
    clearPicture();
    if (bytes.isEmpty() || bytes.size() > kMaxPictureBytes)
        return false;
    m_data = bytes;
    bool animated = false;
    {
        // A separate short-lived buffer probes the format, so the movie's own buffer starts at the
        // first byte.
        QBuffer probe(&m_data);
        probe.open(QIODevice::ReadOnly);
        QImageReader reader(&probe);
        animated = reader.supportsAnimation() && reader.imageCount() > 1;
    }
    if (animated) {
        m_buffer = std::make_unique<QBuffer>(&m_data);
        m_buffer->open(QIODevice::ReadOnly);
        m_movie = std::make_unique<QMovie>(m_buffer.get());
        // A damaged animation whose first frame does not decode falls back to a still picture.
        if (m_movie->isValid() && m_movie->jumpToFrame(0) && !m_movie->currentPixmap().isNull()) {
            connect(m_movie.get(), &QMovie::frameChanged, this, [this](int n) {
                update();
                emit frameChanged(n);
            });
            if (m_animated)
                m_movie->start();
            update();
            return true;
        }
        stopMovie();
    }
    QPixmap pixmap;
    // A decode failure drops the bytes too, leaving the box empty.
    if (!pixmap.loadFromData(m_data)) {
        m_data.clear();
        update();
        return false;
    }
    m_still = pixmap;
    update();
    return true;
}

bool PictureBox::setPictureFile(const QString& path) {
    if (path.isEmpty()) {
        clearPicture();
        return false;
    }
    // The path comes from the settings file: a FIFO or a device there must not hang or fill
    // the memory, so only a regular file is read, and at most the cap.
    const FileRead read = readRegularFile(path, kMaxPictureBytes);
    if (!read.ok()) {
        clearPicture();
        return false;
    }
    return setPictureData(read.bytes);
}

void PictureBox::clearPicture() {
    stopMovie();
    m_still = QPixmap();
    m_data.clear();
    update();
}

bool PictureBox::hasPicture() const {
    return m_movie || !m_still.isNull();
}

QSize PictureBox::pictureSize() const {
    return currentFrame().size();
}

QPixmap PictureBox::currentFrame() const {
    if (m_movie)
        return m_movie->currentPixmap();
    return m_still;
}

void PictureBox::setDisplayMode(int mode) {
    // A mode outside TopLeft..Centred becomes TopLeft.
    m_mode = (mode >= TopLeft && mode <= Centred) ? mode : TopLeft;
    update();
}

void PictureBox::setBorder(int border) {
    // A value outside NoBorder..ShallowSunken becomes NoBorder, which removes the frame.
    m_border = (border >= NoBorder && border <= ShallowSunken) ? border : NoBorder;
    switch (m_border) {
    case Sunken:
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(2);
        break;
    case Raised:
        setFrameStyle(QFrame::Panel | QFrame::Raised);
        setLineWidth(2);
        break;
    case ShallowSunken:
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(1);
        break;
    default:
        setFrameStyle(QFrame::NoFrame);
        break;
    }
    update();
}

void PictureBox::setBackgroundColour(const QColor& colour) {
    m_background = colour;
    update();
}

// The flag is stored even with no movie so the next animated load obeys it.
void PictureBox::setAnimated(bool on) {
    m_animated = on;
    if (!m_movie)
        return;
    // Standing still keeps the frame on screen; playing again goes on from it.
    if (on) {
        if (m_movie->state() == QMovie::Paused)
            m_movie->setPaused(false);
        else if (m_movie->state() == QMovie::NotRunning)
            m_movie->start();
    } else if (m_movie->state() == QMovie::Running) {
        m_movie->setPaused(true);
    }
}

bool PictureBox::isPlaying() const {
    return m_movie && m_movie->state() == QMovie::Running;
}

bool PictureBox::isAnimatedPicture() const {
    return m_movie != nullptr;
}

int PictureBox::currentFrameNumber() const {
    return m_movie ? m_movie->currentFrameNumber() : 0;
}

QImage PictureBox::currentImage() const {
    return currentFrame().toImage();
}

// The background fills only the contents rect inside the frame, and the picture is clipped to it.
// Scaled stretches without keeping the aspect ratio; Centred crops on every side of a picture
// larger than the area. The painter is ended before QFrame::paintEvent, which then draws the frame
// on top.
void PictureBox::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect area = contentsRect();
    if (m_background.isValid())
        p.fillRect(area, m_background);
    const QPixmap frame = currentFrame();
    if (!frame.isNull()) {
        p.setClipRect(area);
        switch (m_mode) {
        case Scaled:
            p.drawPixmap(area, frame);
            break;
        case Centred: {
            QRect r(QPoint(0, 0), frame.size());
            r.moveCenter(area.center());
            p.drawPixmap(r.topLeft(), frame);
            break;
        }
        default:
            p.drawPixmap(area.topLeft(), frame);
            break;
        }
    }
    p.end();
    QFrame::paintEvent(event);
}

} // namespace quorvel
