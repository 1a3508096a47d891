"""Baseline for the export benchmark: the same PDF documents laid out with reportlab.

Usage: reportlab_baseline.py manifest.json font.ttf
The manifest is a list of {"title", "subtitle", "text", "images": [path], "pdf": path}.
"""

import json
import os
import sys

from reportlab.lib.pagesizes import letter
from reportlab.lib.styles import getSampleStyleSheet
from reportlab.lib.units import inch
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.platypus import Image, Paragraph, SimpleDocTemplate, Spacer
from reportlab.lib.utils import ImageReader


def picture(path):
    w, h = ImageReader(path).getSize()
    r = h / w
    if w > 456 or h > 636:
        if w / 456 > h / 636:
            return Image(path, 456, 456 * r)
        return Image(path, int(636 / r), 636)
    return Image(path, w, h)


def main():
    articles = json.load(open(sys.argv[1], encoding="utf-8"))
    pdfmetrics.registerFont(TTFont("SimSun", sys.argv[2]))
    styles = getSampleStyleSheet()
    title, heading, body = styles["Title"], styles["Heading2"], styles["BodyText"]
    title.fontName = heading.fontName = body.fontName = "SimSun"
    title.fontSize = 12
    heading.fontSize = 10
    for a in articles:
        os.makedirs(os.path.dirname(a["pdf"]), exist_ok=True)
        story = []
        if a["title"]:
            story.append(Paragraph(a["title"], title))
        if a["subtitle"]:
            story.append(Paragraph(a["subtitle"], heading))
        if a["text"]:
            for line in a["text"].split("\n"):
                story.append(Paragraph(line, body))
            story.append(Spacer(1, 0.2 * inch))
        for path in a["images"]:
            if os.path.exists(path):
                story.append(picture(path))
        SimpleDocTemplate(a["pdf"], pagesize=letter).build(story)


if __name__ == "__main__":
    main()
