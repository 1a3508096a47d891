// spider
