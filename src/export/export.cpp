// export writers
